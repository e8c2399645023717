// The path rules of the system the scanner and the managed sets run on, by the short names their
// sources use.
#pragma once

#include <string>
#include <string_view>

#include "platform/path_policy.h"

namespace localpublish {

inline const platform::PathPolicy& Policy() { return platform::NativePolicy(); }
inline std::string Join(const std::string& dir, std::string_view name) { return Policy().Join({dir, name}); }

}  // namespace localpublish
