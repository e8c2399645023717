// The failures of the task binding component. Callers test for these values; several are also
// returned by the MCP server's one-use root confirmer, so they are shared beyond this component.
#pragma once

#include "base/error.h"

namespace taskbinding {

inline constexpr base::Sentinel kErrInvalidArgument{"task_binding_invalid_argument", "invalid task binding argument"};
inline constexpr base::Sentinel kErrStateInvalid{"task_binding_state_invalid", "task binding state is invalid"};
inline constexpr base::Sentinel kErrBindingNotFound{"task_binding_not_found", "task binding was not found"};
inline constexpr base::Sentinel kErrBindingExists{"task_binding_exists", "task binding already exists"};
inline constexpr base::Sentinel kErrBindingInvalidated{"task_binding_invalidated", "task binding is invalidated"};
inline constexpr base::Sentinel kErrRootBusy{"task_binding_root_busy", "task binding root is busy"};
inline constexpr base::Sentinel kErrUnsafePath{"task_binding_unsafe_path", "task binding path is unsafe"};
inline constexpr base::Sentinel kErrContextTooLarge{"task_context_too_large", "task context exceeds 256 KiB"};

}  // namespace taskbinding
