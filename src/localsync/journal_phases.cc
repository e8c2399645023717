// The journal's closed vocabularies: kinds, phases, and which phases each kind has in which order.
#include <array>
#include <utility>

#include "localsync/journal.h"

namespace localsync {
namespace {

using K = JournalKind;
using P = JournalPhase;

// These words are what the journal file holds, so changing one makes ParseKind refuse journals
// already on disk. The count must match the rows: a larger one would leave a zeroed pair at the
// end, and its empty text would make ParseKind accept "".
constexpr std::array<std::pair<K, std::string_view>, 6> kKindTexts{{
    {K::kPull, "pull"},
    {K::kRestore, "restore"},
    {K::kPublish, "publish"},
    {K::kWatch, "watch"},
    {K::kEdit, "edit"},
    {K::kTaskSubmit, "task_submit"},
}};

// A phase word does not tell the kind: "workspace_registering" serves pull and publish,
// "remote_committed" publish and watch, "state_written" all three. The same care with changed
// words and with the count applies as for the kinds.
constexpr std::array<std::pair<P, std::string_view>, 33> kPhaseTexts{{
    {P::kWorkspaceRegistering, "workspace_registering"},
    {P::kPullBeginning, "pull_beginning"},
    {P::kPullBegun, "pull_begun"},
    {P::kStagingReady, "staging_ready"},
    {P::kOldRootMoved, "old_root_moved"},
    {P::kPreserving, "preserving"},
    {P::kRootInstalled, "root_installed"},
    {P::kCompleteRequested, "complete_requested"},
    {P::kRemoteCompleted, "remote_completed"},
    {P::kStateWritten, "state_written"},
    {P::kBackupInstalled, "backup_installed"},
    {P::kPublishPrepared, "publish_prepared"},
    {P::kPublishRequested, "publish_requested"},
    {P::kRemoteCommitted, "remote_committed"},
    {P::kWatchPrepared, "watch_prepared"},
    {P::kWatchRequested, "watch_requested"},
    {P::kWatchDeletionPending, "watch_deletion_pending"},
    {P::kRestoreRequested, "restore_requested"},
    {P::kRestoreCommitted, "restore_committed"},
    {P::kRestoreLocalConfirmationRequired, "restore_local_confirmation_required"},
    {P::kRestorePullConfirmed, "restore_pull_confirmed"},
    {P::kEditAcquired, "edit_acquired"},
    {P::kEditRequested, "edit_requested"},
    {P::kEditCancelPending, "edit_cancel_pending"},
    {P::kEditDirectAcquiring, "edit_direct_acquiring"},
    {P::kEditDirectRegistering, "edit_direct_registering"},
    {P::kEditWorkspaceRegistering, "edit_workspace_registering"},
    {P::kEditWorkspaceInvalid, "edit_workspace_invalid"},
    {P::kEditReleaseRequested, "edit_release_requested"},
    {P::kEditReleaseTerminal, "edit_release_terminal"},
    {P::kEditRequestTerminal, "edit_request_terminal"},
    {P::kTaskSubmitRequested, "task_submit_requested"},
    {P::kTaskSubmitLeaseWait, "task_submit_lease_wait"},
}};

// The order counts within one kind and means nothing across kinds: kStateWritten is 9 for a pull
// but 3 for a publish or a watch.
struct KindPhase {
  K kind;
  P phase;
  std::optional<int> order;  // nothing for the kinds whose phases carry no order
};

// The journal rules compare these numbers as literals, such as order >= 9 for a pull from
// kStateWritten on, or -1 for a publish still registering its workspace. Putting a phase in the
// middle shifts the later ones, and those comparisons must move with them. A pair without a row
// here is refused for its kind.
constexpr KindPhase kKindPhases[] = {
    {K::kPull, P::kWorkspaceRegistering, 0},
    {K::kPull, P::kPullBeginning, 1},
    {K::kPull, P::kPullBegun, 2},
    {K::kPull, P::kStagingReady, 3},
    {K::kPull, P::kOldRootMoved, 4},
    {K::kPull, P::kPreserving, 5},
    {K::kPull, P::kRootInstalled, 6},
    {K::kPull, P::kCompleteRequested, 7},
    {K::kPull, P::kRemoteCompleted, 8},
    {K::kPull, P::kStateWritten, 9},
    {K::kPull, P::kBackupInstalled, 10},
    {K::kPublish, P::kWorkspaceRegistering, -1},
    {K::kPublish, P::kPublishPrepared, 0},
    {K::kPublish, P::kPublishRequested, 1},
    {K::kPublish, P::kRemoteCommitted, 2},
    {K::kPublish, P::kStateWritten, 3},
    {K::kWatch, P::kWatchPrepared, 0},
    {K::kWatch, P::kWatchRequested, 1},
    {K::kWatch, P::kRemoteCommitted, 2},
    {K::kWatch, P::kStateWritten, 3},
    {K::kWatch, P::kWatchDeletionPending, 4},
    {K::kRestore, P::kRestoreRequested, 0},
    {K::kRestore, P::kRestoreCommitted, 1},
    {K::kRestore, P::kRestoreLocalConfirmationRequired, 2},
    {K::kRestore, P::kRestorePullConfirmed, 3},
    {K::kEdit, P::kEditAcquired, std::nullopt},
    {K::kEdit, P::kEditRequested, std::nullopt},
    {K::kEdit, P::kEditCancelPending, std::nullopt},
    {K::kEdit, P::kEditDirectAcquiring, std::nullopt},
    {K::kEdit, P::kEditDirectRegistering, std::nullopt},
    {K::kEdit, P::kEditWorkspaceRegistering, std::nullopt},
    {K::kEdit, P::kEditWorkspaceInvalid, std::nullopt},
    {K::kEdit, P::kEditReleaseRequested, std::nullopt},
    {K::kEdit, P::kEditReleaseTerminal, std::nullopt},
    {K::kEdit, P::kEditRequestTerminal, std::nullopt},
    {K::kTaskSubmit, P::kTaskSubmitRequested, std::nullopt},
    {K::kTaskSubmit, P::kTaskSubmitLeaseWait, std::nullopt},
};

// Each pair of kind and phase stands once in the table, so the first match is the only one. The
// pointer leads into the constant table and needs no freeing.
const KindPhase* FindKindPhase(K kind, P phase) {
  for (const auto& row : kKindPhases) {
    if (row.kind == kind && row.phase == phase) return &row;
  }
  return nullptr;
}

}  // namespace

// A kind without a row gives empty text, which ParseKind does not read back, so a new kind needs
// its row before it can be journaled.
std::string_view KindText(JournalKind kind) {
  for (const auto& [k, text] : kKindTexts) {
    if (k == kind) return text;
  }
  return {};
}

// The match is exact, letter case included: "pull" is found, "Pull" is not.
std::optional<JournalKind> ParseKind(std::string_view text) {
  for (const auto& [k, t] : kKindTexts) {
    if (t == text) return k;
  }
  return std::nullopt;
}

// Empty for a phase without a row, as KindText is for a kind.
std::string_view PhaseText(JournalPhase phase) {
  for (const auto& [p, text] : kPhaseTexts) {
    if (p == phase) return text;
  }
  return {};
}

// Looks at the word alone; pairing it with a kind is the work of PhaseOrder and PhaseOfKind.
std::optional<JournalPhase> ParsePhase(std::string_view text) {
  for (const auto& [p, t] : kPhaseTexts) {
    if (t == text) return p;
  }
  return std::nullopt;
}

// Nothing can mean two things: the phase is not one of the kind, or the kind has no order. An edit
// at kEditAcquired and an edit at kPullBegun both give nothing, so the edit and task submit rules
// ask PhaseOfKind instead.
std::optional<int> PhaseOrder(JournalKind kind, JournalPhase phase) {
  const KindPhase* row = FindKindPhase(kind, phase);
  return row == nullptr ? std::nullopt : row->order;
}

// Tests for the row itself, so it also holds for rows whose order is empty.
bool PhaseOfKind(JournalKind kind, JournalPhase phase) { return FindKindPhase(kind, phase) != nullptr; }

}  // namespace localsync
