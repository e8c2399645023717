// fakeservice: the fake service as a program for end-to-end tests of the real binaries.
//   fakeservice [--port N] [--tls DIR] [--name HOST]...
// Prints "port N", "origin URL" and (with --tls) "ca PATH" on standard output, then serves until
// standard input closes or the process is terminated. Tests steer it with POST /__control/...
#include <cstdlib>
#include <iostream>
#include <string>

#include "fakeservice/fake_service.h"

int main(int argc, char** argv) {
  fakeservice::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--port" && has_value) {
      options.port = std::atoi(argv[++i]);
    } else if (arg == "--tls" && has_value) {
      options.tls = true;
      options.tls_dir = argv[++i];
    } else if (arg == "--name" && has_value) {
      options.tls_names.emplace_back(argv[++i]);
    } else if (arg == "--public-origin" && has_value) {
      options.public_origin = argv[++i];
    } else {
      std::cerr << "usage: fakeservice [--port N] [--tls DIR] [--name HOST]... [--public-origin URL]\n";
      return 2;
    }
  }
  fakeservice::FakeService service(options);
  std::string error;
  if (!service.Start(&error)) {
    std::cerr << "fakeservice: " << error << "\n";
    return 1;
  }
  std::cout << "port " << service.port() << "\norigin " << service.origin() << "\n";
  if (options.tls) std::cout << "ca " << service.ca_path() << "\n";
  std::cout << std::flush;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  service.Stop();
  return 0;
}
