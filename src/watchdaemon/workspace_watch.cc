#include "watchdaemon/workspace_watch.h"

#include <algorithm>
#include <array>

#include "jsonio/write.h"
#include "localsync/state.h"
#include "uuid/uuid.h"

namespace watchdaemon {
namespace {

struct GateText {
  GateState state;
  std::string_view text;
};
constexpr std::array<GateText, 3> kGateTexts{{
    {GateState::kReady, "ready"},
    {GateState::kBlocked, "blocked"},
    {GateState::kUnknown, "unknown"},
}};

// How a watch status changes the preconditions proved locally; statuses not listed change none.
struct StatusGates {
  std::string_view statuses[3];
  bool local_ready;  // manifest and binding proved by the watch itself
  GateState lease_valid;
  GateState baseline_valid;
  bool keep_lease;  // the lease gate stays as proved locally
};
constexpr std::array<StatusGates, 3> kStatusGates{{
    {{"watching", "published", ""}, true, GateState::kReady, GateState::kReady, false},
    {{"lease_lost", "notify_only", ""}, true, GateState::kBlocked, GateState::kReady, false},
    {{"pull_required", "baseline_stale", "local_state_invalid"}, false, GateState::kUnknown, GateState::kBlocked, true},
}};

GateState Gate(bool proved) { return proved ? GateState::kReady : GateState::kBlocked; }

}  // namespace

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
  for (const std::string& path : r.deletion_paths) w.String(path);
  w.EndArray().Key("deletion_hash").String(r.deletion_hash).Key("next_action").String(r.next_action).EndObject();
  auto json = std::move(w).Finish();
  return json.ok() ? *json : std::string();
}

std::string_view WireText(GateState state) {
  for (const GateText& row : kGateTexts) {
    if (row.state == state) return row.text;
  }
  return "unknown";
}

LocalProof ProveLocalAuthority(std::string_view workspace_root) {
  auto baseline = localsync::LoadBaseline(workspace_root);
  if (!baseline.ok()) return {};
  auto workspace = uuid::Parse(baseline->state.workspace_id);
  return {baseline->state.baseline_revision > 0, workspace.ok() && !workspace->IsNil()};
}

UploadPreconditions ObserveUploadPreconditions(const LocalProof& proof, const WatchResult& result) {
  UploadPreconditions gates{Gate(proof.manifest_confirmed), Gate(proof.workspace_bound), GateState::kUnknown,
                            GateState::kUnknown};
  for (const StatusGates& row : kStatusGates) {
    if (std::find(std::begin(row.statuses), std::end(row.statuses), result.status) == std::end(row.statuses) ||
        result.status.empty()) {
      continue;
    }
    if (row.local_ready) gates.manifest_confirmed = gates.workspace_bound = GateState::kReady;
    if (!row.keep_lease) gates.lease_valid = row.lease_valid;
    gates.baseline_valid = row.baseline_valid;
  }
  return gates;
}

}  // namespace watchdaemon
