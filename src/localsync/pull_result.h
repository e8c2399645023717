// The answer of the pull engine: one record with a status and a next action from a fixed
// vocabulary, never an error. Also the fixed mappings from service and local failures to it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "localsync/control.h"

namespace localsync {

inline constexpr std::string_view kPullResultSchema = "morvane.pull-result/v1";
inline constexpr std::string_view kRestoreResultSchema = "morvane.restore-result/v1";

enum class PullStatus {
  kNone,  // a step that succeeded; callers go on
  kPulled,
  kRestored,
  kUpToDate,  // nothing to pull: the artifact has no revision yet
  kWorkspaceControlUnavailable,
  kAuthenticationRequired,
  kRecoveryRequired,
  kServerUnavailable,
  kWorkspaceBusy,
  kLocalStateInvalid,
  kTargetRequired,
  kTargetUnavailable,
  kAccessLost,
  kManifestChanged,
  kForceRequired,
  kUnsafeRemoteManifest,
  kIntegrityFailed,
  kQuotaExceeded,
  kRevisionConflict,
  kWorkspaceInvalid,
  kClientUpgradeRequired,
  kLocalStateRecoveryRequired,
  // restore
  kPrepareRequired,
  kEditRequired,
  kLeaseLost,
  kBlobMissing,
  kTargetBindingExpired,
};

enum class NextAction {
  kNone,
  kDone,
  kChooseSafeWorkspace,
  kBeginLogin,
  kRecoverWorkspace,
  kRetryPull,
  kRetryRecovery,
  kRetryLater,
  kRepairLocalState,
  kChooseArtifact,
  kPreparePull,
  kConfirmForcePull,
  kContactArtifactOwner,
  kReduceWorkspaceSize,
  kChooseWorkspace,
  kUpgradeClient,
  kRecoverLocalState,
  // restore
  kPrepareRestore,
  kRequestEdit,
  kRetrySync,
  kChoosePullOrRestore,
};

std::string_view StatusText(PullStatus status);
std::string_view NextActionText(NextAction action);

// JSON keys in this order: schema_version, status, artifact_slug, revision, manifest_hash,
// file_count, total_bytes, backup, backups, room_url, cause, next_action; the optional ones are
// left out when empty or zero. `backup` names the one place to look first; `backups`, when the
// operation kept things in more than one place, names each of them, relative to the root like
// `backup`. `cause` says why a refusal refused, in the check's own words (RefusalCause).
struct Result {
  std::string schema_version{kPullResultSchema};
  PullStatus status = PullStatus::kNone;
  // The artifact pulled; with target_unavailable, the one the folder holds when it was refused for
  // holding another (or one of another service).
  std::string artifact_slug;
  std::int64_t revision = 0;
  std::string manifest_hash;
  std::int64_t file_count = 0;
  std::int64_t total_bytes = 0;
  std::string backup;
  std::vector<std::string> backups;
  std::string room_url;
  std::string cause;
  NextAction next_action = NextAction::kNone;

  // An empty result is a step that succeeded.
  bool empty() const { return status == PullStatus::kNone; }
  bool operator==(const Result&) const = default;
};

std::string EncodeResult(const Result& result);

Result Failure(PullStatus status, NextAction action);
inline Result Succeeded() { return {}; }
// A local step of a half-finished operation failed: a person is pointed at recovery.
inline Result RecoveryRequired() { return Failure(PullStatus::kRecoveryRequired, NextAction::kRecoverWorkspace); }
// The operation stopped with its journal kept; the next call resumes it.
inline Result RetryRecovery() { return Failure(PullStatus::kServerUnavailable, NextAction::kRetryRecovery); }

// The service's refusal codes as statuses; `not_found_action` is the next action of `not_found`.
Result APIFailure(const base::Error& error, NextAction not_found_action);
// The service's refusal of the server restore or of the start of a restore pull.
Result RestoreAPIFailure(const base::Error& error);
// kErrRecoveryRequired and kErrJournalInvalid ask for recovery; anything else means the control
// directory cannot be used.
Result ControlFailure(const base::Error& error);
// The same, with the cause of a refusal of what another account holds (RefusalCause of `control`).
Result ControlFailure(const base::Error& error, const Control& control);
Result LockFailure(const base::Error& error);
// A move of the workspace folder the system refused. Refused permission (the folder it sits in is
// read-only) waits for the person to let it be written, which a recovery cannot do; anything else
// asks for recovery.
Result FolderMoveFailure(const base::Error& error);
// Why the system refused such a move, in words that name no path.
std::string MoveRefusal(const base::Error& error);
// The service has definitely refused (not_found, unauthenticated, revision_conflict).
bool ExplicitTerminalPullError(const base::Error& error);
// The service has definitely refused to register a workspace for this login (not_found,
// forbidden): no registration exists under the key, and asking again cannot make one.
bool RefusedRegistration(const base::Error& error);
// The outcome on the service is unknown: transport failure, cancellation, 5xx, 408, 429.
bool UncertainRemoteError(const base::Error& error);
// Neither a refusal of the service nor an uncertain outcome: the client's own checks refused the
// service's answer (or the request, before sending it), and asking again meets the same.
bool RefusedAnswer(const base::Error& error);
// The service's error code of an API refusal, or empty.
std::string_view APIErrorCode(const base::Error& error);

}  // namespace localsync
