// What the watch engine reports: one record, "morvane.watch-result/v1", for every event of a
// running watch and for its final result, with the closed vocabulary of statuses and their next
// actions, and the mappings from the failures of the control directory, the workspace lock and
// the service to it. The command line prints each record as one JSON line; the watch daemon
// passes it on unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "localsync/control.h"
#include "localsync/state.h"

namespace localsync {

inline constexpr std::string_view kWatchResultSchema = "morvane.watch-result/v1";
// How many deleted paths a parked deletion lists.
inline constexpr std::size_t kListedDeletionPaths = 20;

enum class WatchStatus {
  kNone,  // the empty result: nothing to report, the caller goes on; never emitted
  // The watch goes on.
  kWatching,
  kNotifyOnly,
  kPublished,
  // The watch ends.
  kPullRequired,
  kDeletionConfirmationRequired,
  kBaselineStale,
  kLeaseLost,
  kLocalStateInvalid,
  kWorkspaceBusy,
  kAuthenticationRequired,
  kTargetUnavailable,
  kServerUnavailable,
  kRecoveryRequired,
  kWorkspaceControlUnavailable,
  kStopped,
  // "stopped" too, with the watch's own publish left pending: the next watch of the folder
  // finishes it, which its next action says.
  kStoppedPublishPending,
};

std::string_view WatchStatusText(WatchStatus status);
// The next action that belongs to a status text (the first status of that text); empty for a
// text outside the vocabulary.
std::string_view WatchNextAction(std::string_view status);

// JSON keys, in this order, none left out but "cause": "schema_version", "status",
// "artifact_slug", "revision", "file_count", "total_bytes", "deletion_count", "deletion_paths"
// (an array, [] when empty), "deletion_hash", "cause" (only when set), "next_action". `revision`
// and the counts describe the local baseline (for "published" the new revision); the deletion
// fields are set only with "deletion_confirmation_required"; `cause` says why a refusal of what
// another account holds refused (RefusalCause).
struct WatchResult {
  std::string schema_version{kWatchResultSchema};
  std::string status;
  std::string artifact_slug;
  std::int64_t revision = 0;
  int file_count = 0;
  std::int64_t total_bytes = 0;
  int deletion_count = 0;
  std::vector<std::string> deletion_paths;
  std::string deletion_hash;
  std::string cause;
  std::string next_action;

  bool empty() const { return status.empty(); }
  bool Is(WatchStatus s) const { return status == WatchStatusText(s); }
  bool operator==(const WatchResult&) const = default;
};

struct WatchRequest {
  std::string workspace_root;  // as the caller was given it; the engine resolves it
};

// Receives every result of a watch, on the watch's thread, in order.
using WatchEmitter = std::function<void(const WatchResult&)>;

// The status with its next action and nothing else; the empty result for kNone.
WatchResult NewWatchResult(WatchStatus status);
// The status with the baseline's slug, revision, file count and total bytes.
WatchResult ResultFromLocal(WatchStatus status, const LocalBaseline& local);

// The one JSON line of a result, without the line feed.
std::string EncodeWatchResult(const WatchResult& result);

// A failure of the control directory's checks: recovery for a pending or invalid operation, else
// the folder cannot be used safely.
WatchResult WatchControlFailure(const base::Error& error);
// The same, with the cause of a refusal of what another account holds beside the folder at `root`.
WatchResult WatchControlFailure(const base::Error& error, std::string_view root);
// A failure to take the workspace lock: busy, or the folder cannot be used safely.
WatchResult WatchLockFailure(const base::Error& error);
// A failed service call, by the service's error code only (never the HTTP status); an unlisted
// code or no answer at all is "server_unavailable".
WatchResult WatchAPIFailure(const base::Error& error);

}  // namespace localsync
