// The daemon's side of watching one workspace (workspace mode): the watch engine's results as the
// daemon passes them on, and the upload preconditions it reports beside each one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace watchdaemon {

inline constexpr std::string_view kWatchResultSchema = "morvane.watch-result/v1";

// One result of the watch engine ("morvane.watch-result/v1"). JSON keys, in this order, none
// omitted: "schema_version", "status", "artifact_slug", "revision", "file_count", "total_bytes",
// "deletion_count", "deletion_paths", "deletion_hash", "next_action".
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
  std::string next_action;
};

struct WatchRequest {
  std::string workspace_root;
};

using WatchEmitter = std::function<void(const WatchResult&)>;

// Watches one workspace until `ctx` ends or the watch stops by itself, giving every intermediate
// result to `emit` and returning the final one.
class WorkspaceWatcher {
 public:
  virtual ~WorkspaceWatcher() = default;
  virtual WatchResult Watch(const base::Context& ctx, const WatchRequest& request, const WatchEmitter& emit) = 0;
};

// "ready", "blocked" or "unknown".
enum class GateState { kReady, kBlocked, kUnknown };
std::string_view WireText(GateState state);

// JSON keys, in this order: "manifest_confirmed", "workspace_bound", "lease_valid", "baseline_valid".
struct UploadPreconditions {
  GateState manifest_confirmed = GateState::kUnknown;
  GateState workspace_bound = GateState::kUnknown;
  GateState lease_valid = GateState::kUnknown;
  GateState baseline_valid = GateState::kUnknown;

  friend bool operator==(const UploadPreconditions&, const UploadPreconditions&) = default;
};

// One report of the daemon to its caller.
struct Status {
  WatchResult watch;
  UploadPreconditions preconditions;
};

// What the workspace's local baseline proves, read once when the watch starts.
struct LocalProof {
  bool manifest_confirmed = false;  // a baseline revision above 0
  bool workspace_bound = false;     // a workspace id that is not nil
};

// Both false when the baseline cannot be loaded.
LocalProof ProveLocalAuthority(std::string_view workspace_root);

UploadPreconditions ObserveUploadPreconditions(const LocalProof& proof, const WatchResult& result);

}  // namespace watchdaemon
