// The program's entry on POSIX systems: the arguments are bytes already.
#include "platform/program_entry.h"

int main(int argc, char** argv) { return ProgramMain(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc)); }
