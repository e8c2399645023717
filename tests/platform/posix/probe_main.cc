// The platform probe's entry on POSIX systems: the arguments as they came, the environment as
// exec gave it, descriptors asked about with fcntl.
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>

#include "probe_main.h"

extern char** environ;

void PrintEnvironment() {
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::fputs(*entry, stdout);
    std::fputc('\0', stdout);
  }
}

bool HandleOpen(const std::string& handle) { return ::fcntl(std::atoi(handle.c_str()), F_GETFD) != -1; }

int main(int argc, char** argv) { return ProbeMain(std::vector<std::string>(argv, argv + argc)); }
