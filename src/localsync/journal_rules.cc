// The rules every journal meets, and the rules of each kind and phase. They run before every
// write and after every read, so a journal on disk always describes a possible state.
#include <cstdint>
#include <limits>

#include "localsync/journal_validators.h"

namespace localsync {
namespace {

using P = JournalPhase;

// A pull journal must carry both names exactly, from its first phase on. A watch journal needs the
// first one too, except while a deletion is pending.
constexpr std::string_view kStagingRoot = "staging-root";
constexpr std::string_view kOldRoot = "old-root";

// The plain opposite of IsNilUUID, so a field is either set or nil in these rules and never both.
bool Set(std::string_view uuid_text) { return !IsNilUUID(uuid_text); }

// The journal's text fields by name, for the "these must be empty" lists of each kind.
bool AllEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!v.empty()) return false;
  }
  return true;
}

// The revision right after the base; the largest revision has none, and adding to it would overflow.
bool TargetsNextRevision(const Journal& j) {
  // With base 4 only target 5 passes. The bound is tested first, and && keeps the addition from
  // running at the largest value.
  return j.base_revision < std::numeric_limits<std::int64_t>::max() && j.target_revision == j.base_revision + 1;
}

bool HashOrEmpty(std::string_view text) { return text.empty() || ValidHash(text); }

// Required of every kind but edit, so an edit's fields cannot ride along in another journal. A new
// edit field belongs in this list.
bool EmptyEditAuthority(const Journal& j) {
  return IsNilUUID(j.principal_user_id) && j.resume_action.empty() && j.request_public_id.empty() &&
         j.observed_lease_epoch == 0 && j.lease_handle_hash.empty() && j.release_idempotency_key.empty() &&
         j.edit_terminal_status.empty();
}

// The same fence for the task submit fields, required of every other kind.
bool EmptyTaskSubmitAuthority(const Journal& j) {
  return j.workspace_identity.empty() && IsNilUUID(j.task_team_id) && j.task_public_id.empty() &&
         j.task_generation == 0 && IsNilUUID(j.task_principal_user_id) && j.automatic_retry_count == 0 &&
         !j.retry_limit_reached;
}

// Holds while a pull has not yet reached staging: no path to carry over is listed and no backup is
// named.
bool NoPreserveOrBackup(const Journal& j) {
  return j.preserve_paths.empty() && j.preserve_index == 0 && j.backup_name.empty() && j.backup_destination.empty();
}

// The pull's id and its expiry are required together from the phase after kPullBeginning on.
bool OpenPullTransaction(const Journal& j) { return ValidPullID(j.pull_id) && ValidTime(j.expires_at); }

// All three empty (take the latest revision) or all three given (install what a person saw).
bool ValidPreparingPullTarget(const Journal& j) {
  // A half-given target meets neither line: target 7 with a good hash but no user is refused, as
  // is a user with target 0.
  bool none = j.target_revision == 0 && j.manifest_hash.empty() && IsNilUUID(j.pull_principal_user_id);
  bool all = j.target_revision >= 1 && ValidHash(j.manifest_hash) && Set(j.pull_principal_user_id);
  return none || all;
}

// Rules of a pull that carries no trace of a restore. The order narrows them step by step: first
// what every phase shares, then what each stage must have gained.
bool ValidPlainPullJournal(const Journal& j, int order) {
  if (j.staging_name != kStagingRoot || j.old_root_name != kOldRoot || !j.deletion_hash.empty() ||
      !ValidPreservePaths(j.preserve_paths)) {
    return false;
  }
  // Force and the dirty hash come together or not at all: force with an empty hash compares true
  // with false and is refused, as is a hash without force.
  if (j.force != !j.dirty_manifest_hash.empty() || !HashOrEmpty(j.dirty_manifest_hash)) return false;
  if (order == 0) {
    // The workspace is still being registered, so its id must be nil, and nothing that belongs to
    // an open pull may be there.
    return !Set(j.workspace_id) && j.token_hash.empty() && j.pull_id.empty() && j.expires_at.empty() &&
           ValidPreparingPullTarget(j) && NoPreserveOrBackup(j);
  }
  if (!Set(j.workspace_id) || !ValidHash(j.token_hash)) return false;
  // The token hash is already required here while the pull id and expiry must still be empty, and
  // the target may still be left open.
  if (order == 1) return j.pull_id.empty() && j.expires_at.empty() && ValidPreparingPullTarget(j);
  // From here on the target is settled: a journal that began with target 0 must now name a
  // revision and its manifest hash.
  if (!OpenPullTransaction(j) || j.target_revision < 1 || !ValidHash(j.manifest_hash)) return false;
  if (order == 2) return NoPreserveOrBackup(j);
  // Order 9 is kStateWritten. From there a named backup must know its destination; having no
  // backup at all stays allowed.
  if (order >= 9 && !j.backup_name.empty() && j.backup_destination.empty()) return false;
  return true;
}

bool ValidRestorePullJournal(const Journal& j, int order) {
  // The pull of a restore needs its workspace set from the start, so it has no registering phase.
  if (order == 0) return false;
  // Unlike the restore journal, the pull must have an idempotency key that differs from the
  // restore's; ValidRestoreJournal requires the two to be equal.
  bool every = Set(j.workspace_id) && j.base_revision >= 1 && j.source_revision >= 1 &&
               TargetsNextRevision(j) && ValidHash(j.manifest_hash) &&
               ValidHash(j.dirty_manifest_hash) && ValidHash(j.confirmation_hash) &&
               ValidKey(j.restore_idempotency_key) && j.restore_idempotency_key != j.idempotency_key &&
               ValidUTCTime(j.replay_not_after) && Set(j.lease_id) && j.lease_epoch >= 1 &&
               Set(j.pull_principal_user_id) && j.deletion_hash.empty() && !j.durable_registration &&
               j.staging_name == kStagingRoot && j.old_root_name == kOldRoot && ValidPreservePaths(j.preserve_paths) &&
               ValidHash(j.token_hash);
  if (!every) return false;
  if (order == 1) return j.pull_id.empty() && j.expires_at.empty() && NoPreserveOrBackup(j);
  if (!OpenPullTransaction(j)) return false;
  if (order == 2) return NoPreserveOrBackup(j);
  // Backup fields are allowed only with force, though the dirty hash is required either way.
  if (!j.force && !(j.backup_name.empty() && j.backup_destination.empty())) return false;
  if (order >= 9 && !j.backup_name.empty() && j.backup_destination.empty()) return false;
  return true;
}

// Of these three, only "prepare_pull" may stand in a journal whose workspace is still being
// registered; see EditWorkspaceOK.
bool ValidEditResumeAction(std::string_view action) {
  return action == "prepare_pull" || action == "prepare_publish" || action == "prepare_restore";
}

// "released" is left out on purpose of the table below: it belongs to kEditReleaseTerminal alone,
// which asks for that exact word.
bool ValidEditTerminalStatus(std::string_view status) {
  return status == "expired" || status == "declined" || status == "cancelled" || status == "epoch_changed" ||
         status == "reservation_expired" || status == "reservation_cancelled";
}

enum class Request { kResponse, kNone, kResponseOrNone };
enum class Lease { kAcquired, kNone };
// kRegistering asks for more than a nil workspace id, and kFree asks for nothing, so a request may
// end with or without a workspace.
enum class WorkspaceRule { kSet, kRegistering, kSetOrRegistering, kFree };
enum class Release { kEmpty, kKey };

// One row per edit phase. A journal must meet every column of its row; the columns do not make up
// for each other.
struct EditPhaseRule {
  P phase;
  WorkspaceRule workspace;
  Request request;
  Lease lease;
  Release release;
  std::string_view terminal;  // "" must be empty; "*" a request-terminal status
};

// Each edit phase needs a row here as well as in the kind and phase table. With only the other
// one, ValidEditJournal finds no rule and refuses the journal.
constexpr EditPhaseRule kEditPhaseRules[] = {
    {P::kEditAcquired, WorkspaceRule::kSet, Request::kResponseOrNone, Lease::kAcquired, Release::kEmpty, ""},
    {P::kEditRequested, WorkspaceRule::kSetOrRegistering, Request::kResponseOrNone, Lease::kNone, Release::kEmpty, ""},
    {P::kEditCancelPending, WorkspaceRule::kSetOrRegistering, Request::kResponse, Lease::kNone, Release::kEmpty, ""},
    {P::kEditDirectAcquiring, WorkspaceRule::kSet, Request::kNone, Lease::kNone, Release::kEmpty, ""},
    {P::kEditDirectRegistering, WorkspaceRule::kRegistering, Request::kNone, Lease::kNone, Release::kEmpty, ""},
    {P::kEditWorkspaceRegistering, WorkspaceRule::kRegistering, Request::kResponse, Lease::kNone, Release::kEmpty, ""},
    {P::kEditWorkspaceInvalid, WorkspaceRule::kRegistering, Request::kResponse, Lease::kNone, Release::kEmpty, ""},
    {P::kEditReleaseRequested, WorkspaceRule::kSet, Request::kResponseOrNone, Lease::kAcquired, Release::kKey, ""},
    {P::kEditReleaseTerminal, WorkspaceRule::kSet, Request::kResponseOrNone, Lease::kAcquired, Release::kKey,
     "released"},
    {P::kEditRequestTerminal, WorkspaceRule::kFree, Request::kResponse, Lease::kNone, Release::kEmpty, "*"},
};

bool EditWorkspaceOK(const Journal& j, WorkspaceRule rule) {
  // Registering needs all three: no workspace id yet, a pull to resume, and a durable
  // registration. A nil id alone is refused.
  bool registering = IsNilUUID(j.workspace_id) && j.resume_action == "prepare_pull" && j.durable_registration;
  switch (rule) {
    case WorkspaceRule::kSet: return Set(j.workspace_id);
    case WorkspaceRule::kRegistering: return registering;
    case WorkspaceRule::kSetOrRegistering: return Set(j.workspace_id) || registering;
    case WorkspaceRule::kFree: return true;
  }
  return false;
}

bool EditRequestOK(const Journal& j, Request rule) {
  switch (rule) {
    case Request::kResponse: return ValidEditRequestResponse(j);
    case Request::kNone: return EmptyEditRequestResponse(j);
    // Either a full response or none; one that is neither valid nor empty is refused.
    case Request::kResponseOrNone: return ValidEditRequestResponse(j) || EmptyEditRequestResponse(j);
  }
  return false;
}

bool EditLeaseOK(const Journal& j, Lease rule) {
  if (rule == Lease::kAcquired) return ValidAcquiredEditAuthority(j);
  // Without a lease its id, epoch and handle hash must all be blank, so no remnant of an earlier
  // lease stays behind.
  return IsNilUUID(j.lease_id) && j.lease_epoch == 0 && j.lease_handle_hash.empty();
}

bool EditTerminalOK(std::string_view status, std::string_view rule) {
  if (rule == "*") return ValidEditTerminalStatus(status);
  // A plain comparison covers both other cases: the rule "" demands an empty status, "released"
  // demands that word.
  return status == rule;
}

}  // namespace

bool IsRestorePull(const Journal& j) {
  // One trace of a restore is enough. A partly filled journal is thus held to the strict restore
  // rules and refused there, instead of passing as a plain pull, whose rules do not look at these
  // fields. A lease epoch of 3 with no lease id fails that way.
  return !j.restore_idempotency_key.empty() || j.source_revision != 0 || !j.confirmation_hash.empty() ||
         !j.replay_not_after.empty() || Set(j.lease_id) || j.lease_epoch != 0;
}

bool ValidPullJournal(const Journal& j) {
  std::optional<int> order = PhaseOrder(JournalKind::kPull, j.phase);
  if (!order) return false;
  // The same phase table serves both sorts of pull; only the rules differ.
  return IsRestorePull(j) ? ValidRestorePullJournal(j, *order) : ValidPlainPullJournal(j, *order);
}

bool ValidRestoreJournal(const Journal& j) {
  std::optional<int> order = PhaseOrder(JournalKind::kRestore, j.phase);
  if (!order) return false;
  // What a restore journal holds in all its phases. The pull's own fields must be empty, since the
  // pull that follows a restore is journaled as kind pull.
  bool every = Set(j.workspace_id) && j.base_revision >= 1 && j.source_revision >= 1 && ValidHash(j.manifest_hash) &&
               ValidHash(j.dirty_manifest_hash) && ValidKey(j.restore_idempotency_key) &&
               j.restore_idempotency_key == j.idempotency_key && ValidUTCTime(j.replay_not_after) &&
               Set(j.lease_id) && j.lease_epoch >= 1 && Set(j.restore_principal_user_id) &&
               AllEmpty({j.token_hash, j.pull_id, j.expires_at, j.staging_name, j.old_root_name, j.backup_name,
                         j.backup_destination, j.deletion_hash}) &&
               j.preserve_paths.empty() && j.preserve_index == 0 && !j.durable_registration;
  if (!every) return false;
  // No new revision exists while the request is out, so the target stays 0. Once committed it must
  // be the next one: base 4 gives target 5.
  if (j.phase == P::kRestoreRequested) return j.target_revision == 0 && ValidHash(j.confirmation_hash);
  if (!TargetsNextRevision(j)) return false;
  // In this phase the confirmation hash must be gone; kRestoreCommitted and kRestorePullConfirmed
  // both require one.
  if (j.phase == P::kRestoreLocalConfirmationRequired) return j.confirmation_hash.empty();
  return ValidHash(j.confirmation_hash);
}

bool ValidPublishJournal(const Journal& j) {
  std::optional<int> order = PhaseOrder(JournalKind::kPublish, j.phase);
  if (!order) return false;
  bool every = ValidHash(j.manifest_hash) && !j.force && j.preserve_paths.empty() && j.preserve_index == 0 &&
               j.source_revision == 0 &&
               AllEmpty({j.token_hash, j.pull_id, j.expires_at, j.dirty_manifest_hash, j.staging_name,
                         j.old_root_name, j.backup_name, j.backup_destination, j.confirmation_hash,
                         j.restore_idempotency_key, j.replay_not_after});
  if (!every) return false;
  // A lease id with epoch 0, or an epoch without an id, is neither given nor empty and so fails in
  // every phase.
  bool lease_given = Set(j.lease_id) && j.lease_epoch >= 1;
  bool lease_empty = IsNilUUID(j.lease_id) && j.lease_epoch == 0;
  // Order -1 is the publish still registering its workspace, before it can hold a lease or name a
  // target.
  if (*order == -1) return IsNilUUID(j.workspace_id) && lease_empty && j.target_revision == 0;
  if (!Set(j.workspace_id) || !HashOrEmpty(j.deletion_hash)) return false;
  // A prepared publish may or may not have its lease yet; from the request on it must have one.
  if (*order == 0) return (lease_given || lease_empty) && j.target_revision == 0;
  if (!lease_given) return false;
  // The target is 0 while the request is out and at least 1 once committed. Unlike a watch, it is
  // not tied to the base plus one.
  return *order == 1 ? j.target_revision == 0 : j.target_revision >= 1;
}

bool ValidWatchJournal(const Journal& j) {
  std::optional<int> order = PhaseOrder(JournalKind::kWatch, j.phase);
  if (!order) return false;
  bool every = Set(j.workspace_id) && j.base_revision >= 1 && ValidHash(j.manifest_hash) && !j.force &&
               j.preserve_index == 0 && !j.durable_registration && j.source_revision == 0 &&
               AllEmpty({j.token_hash, j.pull_id, j.dirty_manifest_hash, j.old_root_name, j.backup_name,
                         j.backup_destination, j.confirmation_hash, j.restore_idempotency_key, j.replay_not_after});
  if (!every) return false;
  // A pending deletion holds no lease, staging or target. Here preserve_paths lists the paths of
  // the deletion, which is why the common rules above do not ask for it to be empty.
  if (j.phase == P::kWatchDeletionPending) {
    if (!j.staging_name.empty() || Set(j.lease_id) || j.lease_epoch != 0 || !j.expires_at.empty() ||
        j.target_revision != 0) {
      return false;
    }
    if (j.preserve_paths.empty() || !ValidDeletionPaths(j.preserve_paths) || !ValidHash(j.deletion_hash)) {
      return false;
    }
    // The hash is worked out again from the listed paths, so a list and a hash that do not belong
    // together are refused, as is a list that yields no hash.
    std::optional<std::string> hash = DeletionHashOf(j.preserve_paths);
    return hash && *hash == j.deletion_hash;
  }
  if (j.staging_name != kStagingRoot || !Set(j.lease_id) || j.lease_epoch < 1 || !ValidTime(j.expires_at) ||
      !j.deletion_hash.empty() || !j.preserve_paths.empty()) {
    return false;
  }
  // Prepared and requested watches have no target yet; the later two phases must name the next
  // revision. The deletion phase, order 4, has already returned.
  return *order <= 1 ? j.target_revision == 0 : TargetsNextRevision(j);
}

bool ValidEditJournal(const Journal& j) {
  if (!PhaseOfKind(JournalKind::kEdit, j.phase)) return false;
  // An edit moves no revision and installs no files, so base, target and every pull, backup and
  // restore field must be blank. It must name its user and what to resume.
  bool every = Set(j.principal_user_id) && ValidEditResumeAction(j.resume_action) && j.base_revision == 0 &&
               j.target_revision == 0 && !j.force && j.preserve_paths.empty() && j.preserve_index == 0 &&
               j.source_revision == 0 &&
               AllEmpty({j.manifest_hash, j.token_hash, j.pull_id, j.dirty_manifest_hash, j.staging_name,
                         j.old_root_name, j.backup_name, j.backup_destination, j.deletion_hash, j.confirmation_hash,
                         j.restore_idempotency_key, j.replay_not_after});
  if (!every) return false;
  for (const EditPhaseRule& rule : kEditPhaseRules) {
    if (rule.phase != j.phase) continue;
    // Only the two release phases use kKey; in the others a leftover release key makes the journal
    // invalid.
    bool release_ok = rule.release == Release::kKey ? ValidKey(j.release_idempotency_key)
                                                    : j.release_idempotency_key.empty();
    return EditWorkspaceOK(j, rule.workspace) && EditRequestOK(j, rule.request) && EditLeaseOK(j, rule.lease) &&
           release_ok && EditTerminalOK(j.edit_terminal_status, rule.terminal);
  }
  return false;
}

bool ValidTaskSubmitJournal(const Journal& j) {
  if (!PhaseOfKind(JournalKind::kTaskSubmit, j.phase)) return false;
  // The retry count runs from 0 to 3, and the limit flag may stand only with 3: flag with count 2
  // is refused, count 3 without the flag passes.
  bool every = Set(j.workspace_id) && j.base_revision >= 1 && j.target_revision >= 1 && ValidHash(j.manifest_hash) &&
               ValidHash(j.confirmation_hash) && ValidHash(j.workspace_identity) && Set(j.task_team_id) &&
               ValidPublicID(j.task_public_id, "t_") && j.task_generation >= 0 && Set(j.task_principal_user_id) &&
               j.automatic_retry_count >= 0 && j.automatic_retry_count <= 3 &&
               (!j.retry_limit_reached || j.automatic_retry_count == 3) && !j.force && j.preserve_paths.empty() &&
               j.preserve_index == 0 && !j.durable_registration && j.source_revision == 0 &&
               AllEmpty({j.token_hash, j.pull_id, j.expires_at, j.dirty_manifest_hash, j.staging_name,
                         j.old_root_name, j.backup_name, j.backup_destination, j.deletion_hash,
                         j.restore_idempotency_key, j.replay_not_after});
  if (!every) return false;
  // A request on its way needs a lease and may not have reached the retry limit. The waiting phase
  // must hold no lease, and it alone may carry the limit flag.
  if (j.phase == P::kTaskSubmitRequested) return Set(j.lease_id) && j.lease_epoch >= 1 && !j.retry_limit_reached;
  return IsNilUUID(j.lease_id) && j.lease_epoch == 0;
}

// Checks what all kinds share before the rules of the one kind, which rely on it: they do not test
// again for negative revisions, the path count or foreign fields.
bool ValidJournal(const Journal& j) {
  if (j.schema_version != kJournalSchema || !ValidOperationID(j.operation_id)) return false;
  if (!ValidUUIDText(j.device_id) || IsNilUUID(j.device_id)) return false;
  // A task submit has its own form of idempotency key, so the general check is not applied to it.
  bool key_ok = j.kind == JournalKind::kTaskSubmit ? ValidTaskSubmitKey(j.idempotency_key) : ValidKey(j.idempotency_key);
  if (!key_ok || j.base_revision < 0 || j.target_revision < 0) return false;
  // The index may equal the number of paths: with three paths 0 to 3 pass and 4 does not. With an
  // empty list only 0 is left.
  if (!j.preserve_paths_present || j.preserve_index < 0 ||
      static_cast<std::size_t>(j.preserve_index) > j.preserve_paths.size() ||
      j.preserve_paths.size() > kMaxPreservePaths) {
    return false;
  }
  if (j.lease_epoch < 0 || j.observed_lease_epoch < 0) return false;
  if (!ValidJournalOriginAndSlug(j) || !ValidBackupFields(j)) return false;
  // Each of these user ids belongs to one kind. Naming it in another is refused here, so the
  // kind's own rules need not look.
  if (j.kind != JournalKind::kPull && Set(j.pull_principal_user_id)) return false;
  if (j.kind != JournalKind::kRestore && Set(j.restore_principal_user_id)) return false;
  if (j.kind != JournalKind::kEdit && !EmptyEditAuthority(j)) return false;
  if (j.kind != JournalKind::kTaskSubmit && !EmptyTaskSubmitAuthority(j)) return false;
  switch (j.kind) {
    case JournalKind::kPull: return ValidPullJournal(j);
    case JournalKind::kRestore: return ValidRestoreJournal(j);
    case JournalKind::kPublish: return ValidPublishJournal(j);
    case JournalKind::kWatch: return ValidWatchJournal(j);
    case JournalKind::kEdit: return ValidEditJournal(j);
    case JournalKind::kTaskSubmit: return ValidTaskSubmitJournal(j);
  }
  // Reached only by a value outside the listed kinds, which is refused rather than let through.
  return false;
}

}  // namespace localsync
