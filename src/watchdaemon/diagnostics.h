// Failure diagnostics of the watch daemon: a stage word and a reason word, from two closed
// vocabularies, that say where a daemon run or preflight failed and what kind of failure it was.
// Hosts report the two words instead of the error itself, so nothing of a path or a message
// leaves the process.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace watchdaemon {

// Carried inside an error as its detail; found with base::Error::As.
struct FailureDiagnostic final : base::ErrorDetail {
  FailureDiagnostic() = default;
  FailureDiagnostic(std::string stage_word, std::string reason_word)
      : stage(std::move(stage_word)), reason(std::move(reason_word)) {}

  std::string stage;
  std::string reason;

  friend bool operator==(const FailureDiagnostic& a, const FailureDiagnostic& b) {
    return a.stage == b.stage && a.reason == b.reason;
  }
};

// `error` carrying the diagnostic: the same text and identity, so comparisons with the daemon's
// sentinels see through it.
base::Error WithDiagnostic(base::Error error, std::string stage, std::string reason);

// The reason word of a failed file operation, from the platform error it gave: "permission_denied",
// "path_unavailable", "lock_conflict", "storage_full", else "io_failure".
std::string ClassifyIOFailure(const base::Error& error);

bool ValidFailureStage(std::string_view stage);
bool ValidFailureReason(std::string_view reason);

// The diagnostic of an error of a daemon run or preflight: the outermost diagnostic in the chain
// when both its words are in their vocabularies, else the pair of the daemon sentinel the error
// is or wraps. Authentication, binding, already-running, notification and root-confirmation
// errors, and foreign errors, have none.
std::optional<FailureDiagnostic> DiagnoseFailure(const base::Error& error);

}  // namespace watchdaemon
