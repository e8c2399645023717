// The path rules of the system the engine runs on, by the short name the engine's sources use.
#pragma once

#include "platform/path_policy.h"

namespace localsync {

inline const platform::PathPolicy& Policy() { return platform::NativePolicy(); }

}  // namespace localsync
