// The sync engine's shared errors. Every component of localsync returns these; the MCP tools and
// the watch engine test for them by identity and map them to their own statuses.
#pragma once

#include "base/error.h"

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

}  // namespace localsync
