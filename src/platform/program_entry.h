// The start of a program. The platform's entry (target morvane::platform_entry, linked by the
// programs only) calls ProgramMain, which the program defines, with its command-line arguments as
// UTF-8 text, its own name left out. On Windows they come from the wide command line (the ANSI one
// loses every character outside the code page), and the standard streams are switched to carry
// bytes unchanged (text mode writes CR LF for every LF and ends input at a Ctrl-Z).
#pragma once

#include <string>
#include <vector>

int ProgramMain(std::vector<std::string> args);
