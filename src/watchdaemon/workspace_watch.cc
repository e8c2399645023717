/*
 * Works out four upload gates from what the local baseline proves and from the status of one watch
 * result. ProveLocalAuthority reads the baseline; ObserveUploadPreconditions takes that proof as
 * its starting point and lets the kStatusGates row naming the status override parts of it. No
 * state is kept between calls, so the caller holds the proof.
 */
#include "watchdaemon/workspace_watch.h"

#include <algorithm>
#include <array>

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
// The "" entries pad a row to three statuses. No status stands in two rows, so the order of the
// rows does not matter.
constexpr std::array<StatusGates, 3> kStatusGates{{
    {{"watching", "published", ""}, true, GateState::kReady, GateState::kReady, false},
    {{"lease_lost", "notify_only", ""}, true, GateState::kBlocked, GateState::kReady, false},
    {{"pull_required", "baseline_stale", "local_state_invalid"}, false, GateState::kUnknown, GateState::kBlocked, true},
}};

GateState Gate(bool proved) { return proved ? GateState::kReady : GateState::kBlocked; }

}  // namespace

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

// With both proofs true, "baseline_stale" gives ready, ready, unknown, blocked: its row keeps the
// lease gate at its starting value.
UploadPreconditions ObserveUploadPreconditions(const LocalProof& proof, const WatchResult& result) {
  UploadPreconditions gates{Gate(proof.manifest_confirmed), Gate(proof.workspace_bound), GateState::kUnknown,
                            GateState::kUnknown};
  for (const StatusGates& row : kStatusGates) {
    // An empty status would otherwise match the "" padding and turn gates ready.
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
