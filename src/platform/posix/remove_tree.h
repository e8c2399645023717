// The recursive removal below an open directory, shared by RemoveAll and Directory.
#pragma once

#include <string>

#include "base/result.h"

namespace platform::posix {

// Removes the entry `name` of the directory open at `parent_fd` and, for a real directory,
// everything below it; links are removed themselves, never followed. Absent is success. `path`
// names the entry in messages.
base::Status RemoveEntry(int parent_fd, const std::string& name, const std::string& path);

}  // namespace platform::posix
