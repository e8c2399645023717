// The program's entry on Windows (linked with -municode, so the runtime calls wmain).
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/program_entry.h"
#include "platform/session_bus.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/working_directory.h"

int wmain(int argc, wchar_t** argv) {
  platform::windows::LeaveStartDirectory();
  platform::AdoptUserSessionBus();
  for (std::FILE* stream : {stdin, stdout, stderr}) _setmode(_fileno(stream), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(platform::windows::Narrow(argv[i]));
  return ProgramMain(std::move(args));
}
