// The child process of the crash tests, a program of its own so that it starts fast: it runs one
// pull (or, given "restore" for the slug, a restore of revision 1 as the folder stands) in a bench
// a parent prepared and, at the stop point it is given, saves the service's state, says "STOPPED"
// on standard output and waits to be killed.
//
//   localsync_crash_child <bench directory> <stop point> <force: 0 or 1> <artifact slug, "-" or "restore">
#include <iostream>
#include <string>

#include "pull_harness.h"

int main(int argc, char** argv) {
  using localsync::testing::PullHarness;
  if (argc != 5) {
    std::cerr << "usage: localsync_crash_child <directory> <stop> <force> <slug>\n";
    return 2;
  }
  PullHarness bench(argv[1]);
  std::string slug = argv[4];
  if (slug == "-") slug.clear();
  auto stop = localsync::testing::StopAt(std::stoul(argv[2]), [&] {
    bench.service.Save(bench.ServiceFile());
    std::cout << "STOPPED" << std::endl;
    std::string line;
    std::getline(std::cin, line);
  });
  if (slug == "restore") {
    bench.Restore(bench.RestoreRequest(1), std::move(stop));
  } else {
    bench.Pull(std::string(argv[3]) == "1", slug, std::move(stop));
  }
  std::cout << "FINISHED" << std::endl;
  return 1;
}
