// File-system entries that tests must be able to make (links, pipes, hard links) and a
// private scratch directory. The program itself never creates links or pipes; the tests create
// them to prove that every walk refuses them.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

// windows.h, when seen first, names its wide call by a macro of the same name as the one below.
#ifdef CreateHardLink
#undef CreateHardLink
#endif

namespace platform {

// A symbolic link at `link` whose text is `target` (which need not exist).
base::Status CreateSymlink(const std::string& target, const std::string& link);
// A named pipe at `path`.
base::Status CreateFifo(const std::string& path);
// A second name `link` for the existing file `existing`.
base::Status CreateHardLink(const std::string& existing, const std::string& link);
// A new directory (mode 0700) whose name begins with `prefix`, under `base` when given, else
// under the system's temporary directory.
base::Result<std::string> MakeTempDirectory(std::string_view prefix, std::string_view base = "");

}  // namespace platform
