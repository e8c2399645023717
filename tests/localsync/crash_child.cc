// The child program of the crash tests. Started once by a test, it reads one stop per line on
// standard input,
//
//   <bench directory> TAB <stop point> TAB <force: 0 or 1> TAB <artifact slug, "-" or "restore">
//
// and for each runs one pull (or, given "restore" for the slug, a restore of revision 1 as the
// folder stands) in the bench a parent prepared, in a fresh copy of itself: at the stop point the
// copy saves the service's state and is killed with SIGKILL. It answers "KILLED" when the copy
// died so and "FINISHED" when it ended any other way. Copies are forked from this prepared
// program, so each starts at once, however many stops a table tries.
#include <csignal>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/process.h"
#include "pull_harness.h"

namespace {

// The copy's whole life: it only returns when the run ended before the stop point.
int RunToStop(const std::string& directory, std::size_t stop_point, bool force, std::string slug) {
  using localsync::testing::PullHarness;
  PullHarness bench(directory);
  if (slug == "-") slug.clear();
  auto stop = localsync::testing::StopAt(stop_point, [&] {
    bench.service.Save(bench.ServiceFile());
    platform::KillCurrentProcess();
  });
  if (slug == "restore") {
    bench.Restore(bench.RestoreRequest(1), std::move(stop));
  } else {
    bench.Pull(force, slug, std::move(stop));
  }
  return 1;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream fields(line);
    std::string directory, stop, force, slug;
    if (!std::getline(fields, directory, '\t') || !std::getline(fields, stop, '\t') ||
        !std::getline(fields, force, '\t') || !std::getline(fields, slug, '\t')) {
      std::cerr << "localsync_crash_child: a request is <directory> TAB <stop> TAB <force> TAB <slug>\n";
      return 2;
    }
    const std::size_t stop_point = std::stoul(stop);
    auto copy = platform::ForkChild([&] { return RunToStop(directory, stop_point, force == "1", slug); });
    bool killed = false;
    if (copy.ok()) {
      auto status = copy->Wait();
      killed = status.ok() && status->signal == SIGKILL;
    }
    std::cout << (killed ? "KILLED" : "FINISHED") << std::endl;
  }
  return 0;
}
