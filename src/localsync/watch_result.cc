// The watch vocabulary and its failure mappings, as tables.
#include "localsync/watch_result.h"

#include <array>

#include "jsonio/write.h"
#include "localsync/errors.h"
#include "localsync/pull_result.h"

namespace localsync {
namespace {

// Two rows may share a text, so a status finds its row uniquely but a text does not. The views
// point at string literals, which live as long as the program, so handing them out by value is
// sound.
struct WatchStatusRow {
  WatchStatus status;
  std::string_view text;
  std::string_view next_action;
};

// Row order matters twice. The kNone row stays first because RowOf falls back to index 0, and
// kStopped stays ahead of kStoppedPublishPending because a lookup by text takes the first match. A
// new enumerator needs a row here and a larger array size; without a row its result comes out
// empty, which callers take as nothing to report.
constexpr std::array<WatchStatusRow, 17> kWatchStatuses{{
    {WatchStatus::kNone, "", ""},
    {WatchStatus::kWatching, "watching", "wait_for_changes"},
    {WatchStatus::kNotifyOnly, "notify_only", "wait_for_edit_or_pull"},
    {WatchStatus::kPublished, "published", "continue_watching"},
    {WatchStatus::kPullRequired, "pull_required", "pull_latest"},
    {WatchStatus::kDeletionConfirmationRequired, "deletion_confirmation_required", "prepare_publish"},
    {WatchStatus::kBaselineStale, "baseline_stale", "pull_or_restore"},
    {WatchStatus::kLeaseLost, "lease_lost", "request_edit_or_pull"},
    {WatchStatus::kLocalStateInvalid, "local_state_invalid", "repair_local_state"},
    {WatchStatus::kWorkspaceBusy, "workspace_busy", "retry_later"},
    {WatchStatus::kAuthenticationRequired, "authentication_required", "begin_login"},
    {WatchStatus::kTargetUnavailable, "target_unavailable", "choose_artifact"},
    {WatchStatus::kServerUnavailable, "server_unavailable", "retry_recovery"},
    {WatchStatus::kRecoveryRequired, "recovery_required", "recover_workspace"},
    {WatchStatus::kWorkspaceControlUnavailable, "workspace_control_unavailable", "choose_safe_workspace"},
    {WatchStatus::kStopped, "stopped", "done"},
    {WatchStatus::kStoppedPublishPending, "stopped", "continue_watching"},
}};

const WatchStatusRow& RowOf(WatchStatus status) {
  for (const WatchStatusRow& row : kWatchStatuses) {
    if (row.status == status) return row;
  }
  // A status without a row reads as kNone, so callers get empty texts rather than an invalid
  // reference.
  return kWatchStatuses[0];
}

struct CodeRow {
  std::string_view code;
  WatchStatus status;
};

// Service codes with a status of their own; every other code, "lease_unavailable" included, is
// "server_unavailable".
constexpr std::array<CodeRow, 4> kServiceCodes{{
    {"unauthenticated", WatchStatus::kAuthenticationRequired},
    {"not_found", WatchStatus::kTargetUnavailable},
    {"revision_conflict", WatchStatus::kPullRequired},
    {"lease_lost", WatchStatus::kLeaseLost},
}};

}  // namespace

// WatchResult::Is compares these texts, not enumerators, so a kStoppedPublishPending result also
// answers true to Is(kStopped).
std::string_view WatchStatusText(WatchStatus status) { return RowOf(status).text; }

std::string_view WatchNextAction(std::string_view status) {
  if (status.empty()) return "";
  for (const WatchStatusRow& row : kWatchStatuses) {
    // For "stopped" this gives "done", even when the result was built from kStoppedPublishPending
    // and carries "continue_watching". The action therefore cannot be recomputed from the text
    // once that distinction matters; read it from the result.
    if (row.text == status) return row.next_action;
  }
  return "";
}

WatchResult NewWatchResult(WatchStatus status) {
  WatchResult result;
  result.status = std::string(RowOf(status).text);
  result.next_action = std::string(RowOf(status).next_action);
  return result;
}

// The revision is whatever the baseline holds, so for kPublished pass the baseline as it stands
// after the publish. Recovery does so only once the loaded baseline_revision equals the journal's
// target_revision.
WatchResult ResultFromLocal(WatchStatus status, const LocalBaseline& local) {
  WatchResult result = NewWatchResult(status);
  result.artifact_slug = local.state.artifact_slug;
  result.revision = local.state.baseline_revision;
  result.file_count = local.manifest.file_count();
  result.total_bytes = local.manifest.total_bytes();
  return result;
}

// The order of the calls is the order of the keys in the line. deletion_count is written from its
// own field, not from the length of deletion_paths, which may list fewer: with 35 deletions and a
// list cut at 20, the count still says 35.
std::string EncodeWatchResult(const WatchResult& r) {
  jsonio::Writer w(jsonio::Escaping::kHtmlSafe);
  w.BeginObject()
      .Key("schema_version").String(r.schema_version)
      .Key("status").String(r.status)
      .Key("artifact_slug").String(r.artifact_slug)
      .Key("revision").Int(r.revision)
      .Key("file_count").Int(r.file_count)
      .Key("total_bytes").Int(r.total_bytes)
      .Key("deletion_count").Int(r.deletion_count)
      .Key("deletion_paths").BeginArray();
  // The array is opened and closed outside the loop, so no paths still gives [].
  for (const std::string& path : r.deletion_paths) w.String(path);
  w.EndArray().Key("deletion_hash").String(r.deletion_hash);
  if (!r.cause.empty()) w.Key("cause").String(r.cause);
  w.Key("next_action").String(r.next_action).EndObject();
  // The writer fails only on misuse or a non-finite number, neither of which this record has.
  return base::CantFail(std::move(w).Finish());
}

WatchResult WatchControlFailure(const base::Error& error) {
  if (error.Is(kErrRecoveryRequired) || error.Is(kErrJournalInvalid)) {
    return NewWatchResult(WatchStatus::kRecoveryRequired);
  }
  return NewWatchResult(WatchStatus::kWorkspaceControlUnavailable);
}

WatchResult WatchControlFailure(const base::Error& error, std::string_view root) {
  WatchResult result = WatchControlFailure(error);
  // The control directory is resolved afresh from the root. If that fails, the status stands
  // without a cause, and the encoder leaves the key out.
  if (auto control = ResolveControl(root); control.ok()) result.cause = RefusalCause(error, *control);
  return result;
}

WatchResult WatchLockFailure(const base::Error& error) {
  return NewWatchResult(error.Is(kErrWorkspaceBusy) ? WatchStatus::kWorkspaceBusy
                                                    : WatchStatus::kWorkspaceControlUnavailable);
}

// Callers that treat a code specially must test it before coming here. RecoverPreparedWatch does
// so for "lease_unavailable", which would otherwise be reported as "server_unavailable" and end
// the run.
WatchResult WatchAPIFailure(const base::Error& error) {
  std::string_view code = APIErrorCode(error);
  for (const CodeRow& row : kServiceCodes) {
    if (row.code == code) return NewWatchResult(row.status);
  }
  return NewWatchResult(WatchStatus::kServerUnavailable);
}

}  // namespace localsync
