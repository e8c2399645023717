// Paths handed to the system must not hold a NUL byte: the system would see a shorter path than
// the caller meant.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace platform::posix {

base::Status CheckPath(std::string_view operation, const std::string& path);

}  // namespace platform::posix
