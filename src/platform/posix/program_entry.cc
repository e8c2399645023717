// The program's entry on POSIX systems: the arguments are bytes already. The process takes its
// user's session bus first, while it is the only thread.
#include "platform/program_entry.h"
#include "platform/session_bus.h"

int main(int argc, char** argv) {
  platform::AdoptUserSessionBus();
  return ProgramMain(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
