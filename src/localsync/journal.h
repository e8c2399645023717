// The pending-operation journal: the one record that says which operation is in flight on a
// workspace, in which phase, and everything needed to finish it or roll it back after a crash.
// It lives as `pending-operation.json` in the workspace's control directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "localsync/control.h"
#include "localsync/errors.h"
#include "uuid/uuid.h"

namespace localsync {

inline constexpr std::string_view kJournalSchema = "morvane.pending-operation/v1";
inline constexpr std::string_view kJournalFileName = "pending-operation.json";
inline constexpr std::size_t kMaxJournalBytes = 262144;
inline constexpr std::size_t kMaxPreservePaths = 1000;
// UUIDs travel as their 36-character lower-case text; the nil UUID is the empty value.
inline constexpr std::string_view kNilUUID = "00000000-0000-0000-0000-000000000000";

// The UUID of a journal's or state's text (validated when it was read); the nil UUID for any
// other text.
uuid::UUID UUIDOf(std::string_view text);

enum class JournalKind { kPull, kRestore, kPublish, kWatch, kEdit, kTaskSubmit };

enum class JournalPhase {
  // pull (and restore pull)
  kWorkspaceRegistering, kPullBeginning, kPullBegun, kStagingReady, kOldRootMoved, kPreserving,
  kRootInstalled, kCompleteRequested, kRemoteCompleted, kStateWritten, kBackupInstalled,
  // publish (also kWorkspaceRegistering, kRemoteCommitted, kStateWritten)
  kPublishPrepared, kPublishRequested, kRemoteCommitted,
  // watch
  kWatchPrepared, kWatchRequested, kWatchDeletionPending,
  // restore
  kRestoreRequested, kRestoreCommitted, kRestoreLocalConfirmationRequired, kRestorePullConfirmed,
  // edit
  kEditAcquired, kEditRequested, kEditCancelPending, kEditDirectAcquiring, kEditDirectRegistering,
  kEditWorkspaceRegistering, kEditWorkspaceInvalid, kEditReleaseRequested, kEditReleaseTerminal,
  kEditRequestTerminal,
  // task_submit
  kTaskSubmitRequested, kTaskSubmitLeaseWait,
};

std::string_view KindText(JournalKind kind);
std::optional<JournalKind> ParseKind(std::string_view text);
std::string_view PhaseText(JournalPhase phase);
std::optional<JournalPhase> ParsePhase(std::string_view text);
// The phase's order number within its kind, for the kinds whose phases are ordered (pull,
// publish, watch, restore); nothing when the phase does not belong to the kind or the kind has
// no order.
std::optional<int> PhaseOrder(JournalKind kind, JournalPhase phase);
// Whether the phase is one of the kind's phases.
bool PhaseOfKind(JournalKind kind, JournalPhase phase);

// One field per JSON key, in the file's key order (journal_fields.cc holds the key table).
struct Journal {
  std::string schema_version{kJournalSchema};
  std::string operation_id;
  JournalKind kind = JournalKind::kPull;
  std::string server_origin;
  std::string artifact_slug;
  std::string workspace_id{kNilUUID};
  std::string device_id{kNilUUID};
  std::string idempotency_key;
  std::string token_hash;
  std::string pull_id;
  std::string expires_at;
  std::int64_t base_revision = 0;
  std::int64_t target_revision = 0;
  std::string manifest_hash;
  JournalPhase phase = JournalPhase::kWorkspaceRegistering;
  bool force = false;
  std::string dirty_manifest_hash;
  std::string staging_name;
  std::string old_root_name;
  std::string backup_name;
  std::string backup_destination;
  // Never null on disk; `preserve_paths_present` is false only for a decoded file that gave
  // null or left the key out, which the common rules refuse.
  std::vector<std::string> preserve_paths;
  std::int64_t preserve_index = 0;
  std::string lease_id{kNilUUID};
  std::int64_t lease_epoch = 0;
  std::string deletion_hash;
  bool durable_registration = false;
  std::int64_t source_revision = 0;
  std::string confirmation_hash;
  std::string restore_idempotency_key;
  std::string replay_not_after;
  std::string principal_user_id{kNilUUID};
  std::string resume_action;
  std::string request_public_id;
  std::int64_t observed_lease_epoch = 0;
  std::string lease_handle_hash;
  std::string release_idempotency_key;
  std::string edit_terminal_status;
  std::string pull_principal_user_id{kNilUUID};
  std::string restore_principal_user_id{kNilUUID};
  std::string workspace_identity;
  std::string task_team_id{kNilUUID};
  std::string task_public_id;
  std::int64_t task_generation = 0;
  std::string task_principal_user_id{kNilUUID};
  std::int64_t automatic_retry_count = 0;
  bool retry_limit_reached = false;

  bool preserve_paths_present = true;

  bool operator==(const Journal&) const = default;
};

// The compact, HTML-escaped file form with all 47 keys in table order.
base::Result<std::string> EncodeJournal(const Journal& journal);
// Strict decoding of the file form; every fault is kErrJournalInvalid. Does not apply the rules.
base::Result<Journal> DecodeJournal(std::string_view data);

// The common rules and the rules of the journal's kind and phase.
bool ValidJournal(const Journal& journal);
// A pull journal that finishes a restore: it carries any of the restore's keys or its lease.
bool IsRestorePull(const Journal& journal);

// Reads and validates the journal of a control directory: kErrJournalMissing when there is none,
// kErrJournalInvalid for anything wrong with it; errors of the control directory pass unchanged.
base::Result<Journal> LoadJournal(const Control& control);
// Validates, encodes, atomically replaces and reads back the journal. Writers hold the workspace
// lock (or created the control directory), so it first removes temporary journal files that an
// interrupted earlier write left behind. `fault` is asked before each step of the file write.
base::Status WriteJournal(const Control& control, const Journal& journal, const FaultHook& fault = {});
// Removes those temporary files without writing; for recovery, under the workspace lock, before
// LoadJournal.
base::Status RemoveStaleJournalTemporaries(const Control& control);

}  // namespace localsync
