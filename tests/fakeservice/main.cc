// fakeservice: the fake service as a program for end-to-end tests of the real binaries, and for
// a person trying the programs locally.
//   fakeservice [--port N] [--tls DIR] [--name HOST]... [--public-origin URL]
// Prints "port N", "origin URL" (the origin it calls itself) and (with --tls) "ca PATH" on
// standard output, then serves until standard input closes or the process is terminated. Tests
// steer it with POST /__control/...; each line typed on standard input, a command and its JSON
// arguments ("approve_device {"public_id": "da_..."}"), is the same command, answered with one
// JSON line.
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
  std::cout << "port " << service.port() << "\norigin " << service.public_origin() << "\n";
  if (options.tls) std::cout << "ca " << service.ca_path() << "\n";
  std::cout << std::flush;
  for (std::string line; std::getline(std::cin, line);) {
    const std::size_t space = line.find(' ');
    const std::string command = line.substr(0, space);
    if (command.empty()) continue;
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    nlohmann::json args = rest.find_first_not_of(" \t\r") == std::string::npos
                              ? nlohmann::json::object()
                              : nlohmann::json::parse(rest, nullptr, false);
    nlohmann::json answer = {{"error", "the arguments are not JSON"}};
    // A typed argument of the wrong type is answered, not the end of the service.
    try {
      if (!args.is_discarded()) answer = service.Control(command, args);
    } catch (const nlohmann::json::exception& e) {
      answer = {{"error", e.what()}};
    }
    std::cout << answer.dump() << std::endl;
  }
  service.Stop();
  return 0;
}
