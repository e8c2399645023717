/*
 * Turns errors from the service, the control directory, locks and folder moves into a Result, and
 * turns a Result into JSON. The classifiers look up an error's code or kind, in constant tables or
 * by direct tests, and build their answer through Failure, with a fallback for whatever they do
 * not recognise. EncodeResult takes its words from two further tables through StatusText and
 * NextActionText. The boolean predicates at the end build no Result; they tell a caller whether an
 * error is a definite refusal, an uncertain outcome or a rejected answer. No function here changes
 * shared state, so they may be called in any order.
 */
#include "localsync/pull_result.h"

#include <utility>

#include "apiclient/errors.h"
#include "jsonio/write.h"
#include "localsync/errors.h"
#include "platform/error.h"

namespace localsync {
namespace {

// Pairs a status with its word in the JSON. The text views string literals, so a view handed out
// by StatusText stays valid for the whole run.
struct StatusRow {
  PullStatus status;
  std::string_view text;
};

// Each PullStatus needs a row here: a value added to the enum without one still compiles, but
// StatusText then yields an empty string and the JSON carries an empty status.
constexpr StatusRow kStatuses[] = {
    {PullStatus::kNone, ""},
    {PullStatus::kPulled, "pulled"},
    {PullStatus::kRestored, "restored"},
    {PullStatus::kUpToDate, "up_to_date"},
    {PullStatus::kWorkspaceControlUnavailable, "workspace_control_unavailable"},
    {PullStatus::kAuthenticationRequired, "authentication_required"},
    {PullStatus::kRecoveryRequired, "recovery_required"},
    {PullStatus::kServerUnavailable, "server_unavailable"},
    {PullStatus::kWorkspaceBusy, "workspace_busy"},
    {PullStatus::kLocalStateInvalid, "local_state_invalid"},
    {PullStatus::kTargetRequired, "target_required"},
    {PullStatus::kTargetUnavailable, "target_unavailable"},
    {PullStatus::kAccessLost, "access_lost"},
    {PullStatus::kManifestChanged, "manifest_changed"},
    {PullStatus::kForceRequired, "force_required"},
    {PullStatus::kUnsafeRemoteManifest, "unsafe_remote_manifest"},
    {PullStatus::kIntegrityFailed, "integrity_failed"},
    {PullStatus::kQuotaExceeded, "quota_exceeded"},
    {PullStatus::kRevisionConflict, "revision_conflict"},
    {PullStatus::kWorkspaceInvalid, "workspace_invalid"},
    {PullStatus::kClientUpgradeRequired, "client_upgrade_required"},
    {PullStatus::kLocalStateRecoveryRequired, "local_state_recovery_required"},
    {PullStatus::kPrepareRequired, "prepare_required"},
    {PullStatus::kEditRequired, "edit_required"},
    {PullStatus::kLeaseLost, "lease_lost"},
    {PullStatus::kBlobMissing, "blob_missing"},
    {PullStatus::kTargetBindingExpired, "target_binding_expired"},
};

struct ActionRow {
  NextAction action;
  std::string_view text;
};

// Kept in step with NextAction by hand, under the same rule as kStatuses.
constexpr ActionRow kActions[] = {
    {NextAction::kNone, ""},
    {NextAction::kDone, "done"},
    {NextAction::kChooseSafeWorkspace, "choose_safe_workspace"},
    {NextAction::kBeginLogin, "begin_login"},
    {NextAction::kRecoverWorkspace, "recover_workspace"},
    {NextAction::kRetryPull, "retry_pull"},
    {NextAction::kRetryRecovery, "retry_recovery"},
    {NextAction::kRetryLater, "retry_later"},
    {NextAction::kRepairLocalState, "repair_local_state"},
    {NextAction::kChooseArtifact, "choose_artifact"},
    {NextAction::kPreparePull, "prepare_pull"},
    {NextAction::kConfirmForcePull, "confirm_force_pull"},
    {NextAction::kContactArtifactOwner, "contact_artifact_owner"},
    {NextAction::kReduceWorkspaceSize, "reduce_workspace_size"},
    {NextAction::kChooseWorkspace, "choose_workspace"},
    {NextAction::kUpgradeClient, "upgrade_client"},
    {NextAction::kRecoverLocalState, "recover_local_state"},
    {NextAction::kPrepareRestore, "prepare_restore"},
    {NextAction::kRequestEdit, "request_edit"},
    {NextAction::kRetrySync, "retry_sync"},
    {NextAction::kChoosePullOrRestore, "choose_pull_or_restore"},
};

// The service's refusal codes; `not_found` takes the caller's next action.
struct APICodeRow {
  std::string_view code;
  PullStatus status;
  NextAction action;
};

// Codes are matched exactly. `not_found` has no row because APIFailure answers it before it scans
// this table.
constexpr APICodeRow kAPICodes[] = {
    {"quota_exceeded", PullStatus::kQuotaExceeded, NextAction::kReduceWorkspaceSize},
    {"unauthenticated", PullStatus::kAuthenticationRequired, NextAction::kBeginLogin},
    {"revision_conflict", PullStatus::kRevisionConflict, NextAction::kRetryPull},
    {"workspace_invalid", PullStatus::kWorkspaceInvalid, NextAction::kChooseWorkspace},
    {"idempotency_mismatch", PullStatus::kRecoveryRequired, NextAction::kRecoverWorkspace},
    {"client_upgrade_required", PullStatus::kClientUpgradeRequired, NextAction::kUpgradeClient},
    {"workspace_registration_unprovable", PullStatus::kRecoveryRequired, NextAction::kRecoverWorkspace},
};

// The restore table differs from kAPICodes even where codes overlap: `revision_conflict` means
// retry the pull there, but prepare the restore again here. `not_found` is an ordinary row, since
// RestoreAPIFailure takes no action from its caller.
constexpr APICodeRow kRestoreAPICodes[] = {
    {"not_found", PullStatus::kAccessLost, NextAction::kChooseArtifact},
    {"lease_lost", PullStatus::kLeaseLost, NextAction::kRequestEdit},
    {"access_lost", PullStatus::kAccessLost, NextAction::kChooseArtifact},
    {"blob_missing", PullStatus::kBlobMissing, NextAction::kContactArtifactOwner},
    {"unauthenticated", PullStatus::kAuthenticationRequired, NextAction::kBeginLogin},
    {"revision_conflict", PullStatus::kPrepareRequired, NextAction::kPrepareRestore},
    {"idempotency_mismatch", PullStatus::kRecoveryRequired, NextAction::kRecoverWorkspace},
    {"replay_window_expired", PullStatus::kRecoveryRequired, NextAction::kRecoverWorkspace},
    {"target_binding_expired", PullStatus::kTargetBindingExpired, NextAction::kChoosePullOrRestore},
};

// These two lists feed yes-or-no predicates only; adding a code here does not change the status or
// next action that a failure maps to.
constexpr std::string_view kTerminalCodes[] = {"not_found", "unauthenticated", "revision_conflict"};
constexpr std::string_view kRefusedRegistrationCodes[] = {"not_found", "forbidden"};

}  // namespace

// Scans the table from the top and returns the first match. An empty string comes back both for
// kNone and for a value with no row.
std::string_view StatusText(PullStatus status) {
  for (const StatusRow& row : kStatuses) {
    if (row.status == status) return row.text;
  }
  return "";
}

std::string_view NextActionText(NextAction action) {
  for (const ActionRow& row : kActions) {
    if (row.action == action) return row.text;
  }
  return "";
}

// Writes the keys in the order the header promises, so moving a statement changes the output.
// schema_version, status and next_action are written even when empty. A revision, file_count or
// total_bytes of 0 is left out, so a reader cannot tell zero from not set.
std::string EncodeResult(const Result& r) {
  jsonio::Writer w(jsonio::Escaping::kHtmlSafe);
  w.BeginObject().Key("schema_version").String(r.schema_version).Key("status").String(StatusText(r.status));
  if (!r.artifact_slug.empty()) w.Key("artifact_slug").String(r.artifact_slug);
  if (r.revision != 0) w.Key("revision").Int(r.revision);
  if (!r.manifest_hash.empty()) w.Key("manifest_hash").String(r.manifest_hash);
  if (r.file_count != 0) w.Key("file_count").Int(r.file_count);
  if (r.total_bytes != 0) w.Key("total_bytes").Int(r.total_bytes);
  if (!r.backup.empty()) w.Key("backup").String(r.backup);
  // Independent of `backup`: either key can appear without the other, and the places keep the
  // order of the vector.
  if (!r.backups.empty()) {
    w.Key("backups").BeginArray();
    for (const std::string& place : r.backups) w.String(place);
    w.EndArray();
  }
  if (!r.room_url.empty()) w.Key("room_url").String(r.room_url);
  if (!r.cause.empty()) w.Key("cause").String(r.cause);
  w.Key("next_action").String(NextActionText(r.next_action)).EndObject();
  // Finish is called on an rvalue, so the writer is spent after this line. If it reports an error,
  // the caller gets an empty string rather than partial JSON.
  auto json = std::move(w).Finish();
  return json.ok() ? *json : std::string();
}

// Sets only the status and next action. The other fields keep their defaults, including the pull
// schema, so a result for a restore carries kPullResultSchema until a caller assigns another.
Result Failure(PullStatus status, NextAction action) {
  Result r;
  r.status = status;
  r.next_action = action;
  return r;
}

// The view borrows from the code held by the APIError, so it must not outlive that error. An error
// of another kind gives an empty view.
std::string_view APIErrorCode(const base::Error& error) {
  const auto* api = error.As<apiclient::APIError>();
  return api == nullptr ? std::string_view() : std::string_view(api->code);
}

// An error that is not an APIError has an empty code, matches no row and so ends at the same
// fallback as an unlisted code such as `forbidden`.
Result RestoreAPIFailure(const base::Error& error) {
  std::string_view code = APIErrorCode(error);
  for (const APICodeRow& row : kRestoreAPICodes) {
    if (row.code == code) return Failure(row.status, row.action);
  }
  return Failure(PullStatus::kServerUnavailable, NextAction::kRetrySync);
}

// With kChooseArtifact passed in, `not_found` becomes target_unavailable with choose_artifact,
// while `quota_exceeded` ignores the argument and takes its row. Transport errors and unlisted
// codes share the last return, which equals RetryRecovery().
Result APIFailure(const base::Error& error, NextAction not_found_action) {
  const auto* api = error.As<apiclient::APIError>();
  if (api != nullptr) {
    if (api->code == "not_found") return Failure(PullStatus::kTargetUnavailable, not_found_action);
    for (const APICodeRow& row : kAPICodes) {
      if (row.code == api->code) return Failure(row.status, row.action);
    }
  }
  return Failure(PullStatus::kServerUnavailable, NextAction::kRetryRecovery);
}

Result ControlFailure(const base::Error& error) {
  if (error.Is(kErrRecoveryRequired) || error.Is(kErrJournalInvalid)) {
    return Failure(PullStatus::kRecoveryRequired, NextAction::kRecoverWorkspace);
  }
  return Failure(PullStatus::kWorkspaceControlUnavailable, NextAction::kChooseSafeWorkspace);
}

// Status and next action come from the one-argument overload, so both always agree; only the cause
// is added.
Result ControlFailure(const base::Error& error, const Control& control) {
  Result r = ControlFailure(error);
  r.cause = RefusalCause(error, control);
  return r;
}

// Only a busy workspace is worth retrying unchanged; other lock errors are reported as an unusable
// control directory.
Result LockFailure(const base::Error& error) {
  if (error.Is(kErrWorkspaceBusy)) return Failure(PullStatus::kWorkspaceBusy, NextAction::kRetryLater);
  return Failure(PullStatus::kWorkspaceControlUnavailable, NextAction::kChooseSafeWorkspace);
}

Result FolderMoveFailure(const base::Error& error) {
  if (error.Is(platform::kPermission)) {
    return Failure(PullStatus::kLocalStateRecoveryRequired, NextAction::kRecoverLocalState);
  }
  return RecoveryRequired();
}

// The tests run in order and the first match wins: an error that is both kLocked and kPermission
// is described as a held file.
std::string MoveRefusal(const base::Error& error) {
  if (error.Is(platform::kLocked)) return "a program holds a file in the tree moved";
  if (error.Is(platform::kPermission)) return "the folder it is in does not let you change its entries";
  if (error.Is(platform::kExist)) return "something else stands at the folder's name";
  if (error.Is(platform::kNotExist)) return "the tree moved is not where the operation left it";
  return "the system refused the move";
}

// Decides by the code alone, not the HTTP status. `forbidden` is not in the list and gives false,
// although RefusedRegistration accepts it.
bool ExplicitTerminalPullError(const base::Error& error) {
  const auto* api = error.As<apiclient::APIError>();
  if (api == nullptr) return false;
  for (std::string_view code : kTerminalCodes) {
    if (api->code == code) return true;
  }
  return false;
}

bool RefusedRegistration(const base::Error& error) {
  std::string_view code = APIErrorCode(error);
  for (std::string_view refused : kRefusedRegistrationCodes) {
    if (code == refused) return true;
  }
  return false;
}

// Transport and context errors are tested first because they need not carry an APIError. After
// that only status_code counts: 500, 503, 408 and 429 are uncertain, while 404 and 409 are not.
bool UncertainRemoteError(const base::Error& error) {
  if (error.Is(apiclient::kRequestFailed) || base::IsContextError(error)) return true;
  const auto* api = error.As<apiclient::APIError>();
  if (api == nullptr) return false;
  return api->status_code >= 500 || api->status_code == 408 || api->status_code == 429;
}

// True for what the other two groups leave over. A 404 APIError is false because the service
// answered, and a cancelled call is false because its outcome is unknown.
bool RefusedAnswer(const base::Error& error) {
  return error.As<apiclient::APIError>() == nullptr && !UncertainRemoteError(error);
}

}  // namespace localsync
