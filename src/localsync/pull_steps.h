// Small shared pieces of the pull engine's step files: the results most steps end with and the
// tests they make of journal facts. Private to the engine.
#pragma once

#include <string_view>

#include "localsync/journal.h"
#include "localsync/journal_validators.h"
#include "localsync/pull_result.h"

namespace localsync::pull_steps {

// A local step of a half-finished operation failed: a person is pointed at recovery.
inline Result RecoveryRequired() { return Failure(PullStatus::kRecoveryRequired, NextAction::kRecoverWorkspace); }
// The operation stopped with its journal kept; the next call resumes it.
inline Result RetryRecovery() { return Failure(PullStatus::kServerUnavailable, NextAction::kRetryRecovery); }

inline bool NoWorkspace(std::string_view uuid_text) { return uuid_text.empty() || uuid_text == kNilUUID; }
// A pull journal that finishes a restore.
inline bool IsRestorePull(const Journal& j) { return !j.restore_idempotency_key.empty(); }

}  // namespace localsync::pull_steps
