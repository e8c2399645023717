// Reading a directory's entries from an open descriptor, for the listing and the recursive removal.
#pragma once

#include <dirent.h>

#include <functional>
#include <string>

#include "base/result.h"

namespace platform::posix {

// Takes `fd` over (it is closed on every path) and calls `each` for every entry but "." and
// "..", while the stream is still open so `each` may look at the entry relative to it.
base::Status ForEachEntry(int fd, const std::string& path, const std::function<void(DIR*, const dirent&)>& each);

}  // namespace platform::posix
