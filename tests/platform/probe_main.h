// The platform probe's body, shared by its POSIX and Windows entries, and what each entry answers
// for it.
#pragma once

#include <string>
#include <vector>

// Runs the probe with its whole argument vector, argv[0] included, as UTF-8.
int ProbeMain(const std::vector<std::string>& argv);
// Writes the process's environment, each entry followed by a NUL.
void PrintEnvironment();
// Whether `handle` (a descriptor or handle number in decimal) is open in this process.
bool HandleOpen(const std::string& handle);
