// The sync engine's shared errors. Every component of localsync returns these; the MCP tools and
// the watch engine test for them by identity and map them to their own statuses. Also the hook
// through which a test stops an operation at one of its steps.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace localsync {

inline constexpr base::Sentinel kErrBindingTargetUnavailable{"binding_target_unavailable",
                                                             "binding target is unavailable"};
inline constexpr base::Sentinel kErrStateMissing{"local_state_missing", "local state is missing"};
inline constexpr base::Sentinel kErrStateInvalid{"local_state_invalid", "local state is invalid"};
inline constexpr base::Sentinel kErrJournalMissing{"pending_operation_missing", "pending operation is missing"};
inline constexpr base::Sentinel kErrJournalInvalid{"pending_operation_invalid", "pending operation is invalid"};
inline constexpr base::Sentinel kErrWorkspaceBusy{"workspace_busy", "workspace is busy"};
inline constexpr base::Sentinel kErrControlUnavailable{"workspace_control_unavailable",
                                                       "workspace control is unavailable"};
inline constexpr base::Sentinel kErrRecoveryRequired{"workspace_recovery_required", "workspace recovery is required"};
inline constexpr base::Sentinel kErrIntegrity{"workspace_integrity_failed", "workspace integrity check failed"};
// A file of a revision that this system could not keep under its name: it refused to make it, or
// keeps it under another (a name beyond what its file names can hold, as under Wine started in a
// locale that is not UTF-8). Writing it again cannot help.
inline constexpr base::Sentinel kErrNameNotKept{"workspace_name_not_kept", "file name could not be kept"};

// Called with the name of each step of an operation that takes one; an error stops the operation
// there, as a crash would, and is returned. Tests inject it to reach every interrupted state;
// the program itself never sets one.
using FaultHook = std::function<base::Status(std::string_view step)>;

// The hook's answer at `step`, or success when there is no hook.
inline base::Status AtStep(const FaultHook& fault, std::string_view step) {
  return fault ? fault(step) : base::Ok();
}

}  // namespace localsync
