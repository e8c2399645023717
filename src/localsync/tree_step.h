// The step points of the tree operations, where a test may stop them as a crash would.
#pragma once

#include <string_view>

#include "base/result.h"

namespace localsync {

// Success, unless a test hook asked to stop after `step` (platform::kStoppedForTest).
base::Status AfterTreeStep(std::string_view step);

}  // namespace localsync
