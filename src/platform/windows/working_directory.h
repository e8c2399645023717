// The working directory of a Windows process is kept here, not as the system's current
// directory: Windows refuses to rename a directory that is any process's current directory, so a
// program holding the folder it works in could never replace that folder. At start the program
// remembers where it was started and moves its current directory to the system directory; every
// call of this layer that reads the working directory or takes a relative path answers from the
// remembered one, and children start there unless told otherwise.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace platform::windows {

// Remembers the current directory (unless already remembered) and moves the process's current
// directory to the system directory. Called by the program entry before anything else runs.
void LeaveStartDirectory();

// The remembered working directory, absolute; taken from the current directory at first use.
std::string RememberedWorkingDirectory();

// `path` as the system would read it with `directory` as the current directory: a path relative to
// the current directory, to the root of its volume ("\dir") or to its drive ("C:dir", same drive)
// becomes one under `directory`; anything else is returned unchanged. `directory` is absolute.
std::string AgainstDirectory(std::string_view directory, std::string_view path);

// AgainstDirectory with the remembered working directory.
std::string AgainstWorkingDirectory(std::string_view path);

}  // namespace platform::windows
