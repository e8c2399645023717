/*
 * Builds the sample journals for tests and puts journals on disk, whole or damaged. SampleJournal
 * picks one builder by kind; each builder starts from Common and adds the fields its phase calls
 * for, so later phases mostly carry more. SampleRestorePull lays restore fields over a pull
 * journal. AllKindPhases lists the kind and phase pairs to feed to SampleJournal.
 * WriteFinishedForm encodes a pull journal that agrees with the baseline under a root, and
 * DamageJournal rewrites a journal file already there.
 */
#include "fixtures.h"

#include <gtest/gtest.h>

#include "localsync/journal_validators.h"
#include "localsync/state.h"
#include "platform/fs.h"

namespace localsync::testing {
namespace {

using K = JournalKind;
using P = JournalPhase;

// The idempotency key set here is a default; Restore and TaskSubmit replace it with their own.
Journal Common(K kind, P phase) {
  Journal j;
  j.operation_id = "op_" + std::string(22, 'A');
  j.kind = kind;
  j.phase = phase;
  j.server_origin = kOrigin;
  j.artifact_slug = kSlug;
  j.device_id = kDevice;
  j.idempotency_key = "ck_sample";
  return j;
}

void OpenTransaction(Journal& j) {
  j.pull_id = "pl_" + std::string(22, 'B');
  j.expires_at = "2026-08-13T10:00:00Z";
}

void StageWithBackup(Journal& j, int order) {
  j.preserve_paths = {".artifact/backup", ".env", "node_modules"};
  // The index stays within the three paths above: 0 at orders 3 and 4, then 2 from order 5.
  j.preserve_index = order >= 5 ? 2 : 0;
  j.force = true;
  j.dirty_manifest_hash = Hash('3');
  j.backup_name = "backup";
  j.backup_destination = ".artifact/backup/20260813T100000.123456789Z-abcdEF_-";
}

// Fields build up by order: 0 has only the two directory names, 1 adds the workspace and token
// hash, 2 the transaction, target and manifest, and 3 onwards the backup. The phase must have an
// order under kPull, because the result is dereferenced without a check.
Journal Pull(P phase) {
  Journal j = Common(K::kPull, phase);
  int order = *PhaseOrder(K::kPull, phase);
  j.staging_name = "staging-root";
  j.old_root_name = "old-root";
  if (order == 0) return j;
  j.workspace_id = kWorkspace;
  j.token_hash = Hash('1');
  if (order == 1) return j;
  OpenTransaction(j);
  j.target_revision = 3;
  j.manifest_hash = Hash('2');
  if (order >= 3) StageWithBackup(j, order);
  return j;
}

Journal Restore(P phase) {
  Journal j = Common(K::kRestore, phase);
  j.workspace_id = kWorkspace;
  j.base_revision = 2;
  j.source_revision = 1;
  j.manifest_hash = Hash('2');
  j.dirty_manifest_hash = Hash('3');
  j.idempotency_key = "ck_restore";
  // Holds the same value as idempotency_key, so change the two together.
  j.restore_idempotency_key = "ck_restore";
  j.replay_not_after = "2026-08-14T10:00:00Z";
  j.lease_id = kLease;
  j.lease_epoch = 1;
  j.restore_principal_user_id = kUser;
  j.confirmation_hash = Hash('4');
  if (phase != P::kRestoreRequested) j.target_revision = 3;
  if (phase == P::kRestoreLocalConfirmationRequired) j.confirmation_hash.clear();
  return j;
}

Journal Publish(P phase) {
  Journal j = Common(K::kPublish, phase);
  int order = *PhaseOrder(K::kPublish, phase);
  j.manifest_hash = Hash('2');
  // Order -1 comes before the workspace and lease fields, so such a journal has just the manifest
  // hash beyond the common ones.
  if (order == -1) return j;
  j.workspace_id = kWorkspace;
  j.deletion_hash = Hash('5');
  j.lease_id = kLease;
  j.lease_epoch = 1;
  if (order >= 2) j.target_revision = 4;
  return j;
}

Journal Watch(P phase) {
  Journal j = Common(K::kWatch, phase);
  j.workspace_id = kWorkspace;
  j.base_revision = 2;
  j.manifest_hash = Hash('2');
  if (phase == P::kWatchDeletionPending) {
    j.preserve_paths = {"a.txt", "b/c.txt"};
    // Computed from the paths set just above, so it must follow them; a failed computation leaves
    // the hash empty.
    j.deletion_hash = DeletionHashOf(j.preserve_paths).value_or("");
    return j;
  }
  j.staging_name = "staging-root";
  j.lease_id = kLease;
  j.lease_epoch = 1;
  // An offset instead of Z: this instant is 02:00 UTC. The other samples use whole seconds or a
  // fraction with Z, so the set covers three spellings of a time.
  j.expires_at = "2026-08-13T10:00:00+08:00";
  if (*PhaseOrder(K::kWatch, phase) >= 2) j.target_revision = 3;
  return j;
}

void EditResponse(Journal& j) {
  j.request_public_id = "lr_" + std::string(22, 'C');
  j.observed_lease_epoch = 1;
  j.expires_at = "2026-08-13T10:00:00.5Z";
}

void EditAcquired(Journal& j) {
  j.lease_id = kLease;
  j.lease_epoch = 1;
  j.lease_handle_hash = Hash('6');
}

// Two passes over the phase: the first swaps in the nil workspace for registration phases, the
// second adds request or lease fields. Registering and invalid workspaces match in both, while
// kEditDirectRegistering matches only the first and so carries no request id.
Journal Edit(P phase) {
  Journal j = Common(K::kEdit, phase);
  j.principal_user_id = kUser;
  j.resume_action = "prepare_publish";
  j.workspace_id = kWorkspace;
  switch (phase) {
    case P::kEditDirectRegistering:
    case P::kEditWorkspaceRegistering:
    case P::kEditWorkspaceInvalid:
      j.workspace_id = kNilUUID;
      j.resume_action = "prepare_pull";
      j.durable_registration = true;
      break;
    default: break;
  }
  switch (phase) {
    case P::kEditAcquired: EditAcquired(j); break;
    case P::kEditRequested:
    case P::kEditCancelPending:
    case P::kEditWorkspaceRegistering:
    case P::kEditWorkspaceInvalid: EditResponse(j); break;
    case P::kEditReleaseRequested:
      EditAcquired(j);
      j.release_idempotency_key = "ck_release";
      break;
    case P::kEditReleaseTerminal:
      EditAcquired(j);
      j.release_idempotency_key = "ck_release";
      j.edit_terminal_status = "released";
      break;
    case P::kEditRequestTerminal:
      EditResponse(j);
      j.edit_terminal_status = "expired";
      break;
    default: break;
  }
  return j;
}

Journal TaskSubmit(P phase) {
  Journal j = Common(K::kTaskSubmit, phase);
  j.idempotency_key = "task key 1";
  j.workspace_id = kWorkspace;
  j.base_revision = 1;
  j.target_revision = 2;
  j.manifest_hash = Hash('2');
  j.confirmation_hash = Hash('4');
  j.workspace_identity = Hash('7');
  j.task_team_id = kTeam;
  j.task_public_id = "t_AAAAAAAAAAAAAAAA";
  j.task_principal_user_id = kUser;
  // The requested phase holds a lease; any other phase has none and shows three retries with the
  // limit reached.
  if (phase == P::kTaskSubmitRequested) {
    j.lease_id = kLease;
    j.lease_epoch = 1;
  } else {
    j.automatic_retry_count = 3;
    j.retry_limit_reached = true;
  }
  return j;
}

}  // namespace

std::string Hash(char digit) { return std::string(64, digit); }

Journal SampleJournal(JournalKind kind, JournalPhase phase) {
  switch (kind) {
    case K::kPull: return Pull(phase);
    case K::kRestore: return Restore(phase);
    case K::kPublish: return Publish(phase);
    case K::kWatch: return Watch(phase);
    case K::kEdit: return Edit(phase);
    case K::kTaskSubmit: return TaskSubmit(phase);
  }
  return {};
}

// Overwrites after Pull, so target revision and manifest hash are present even at orders 0 and 1,
// where a plain pull lacks them.
Journal SampleRestorePull(JournalPhase phase) {
  Journal j = Pull(phase);
  int order = *PhaseOrder(K::kPull, phase);
  j.base_revision = 2;
  j.source_revision = 1;
  j.target_revision = 3;
  j.manifest_hash = Hash('2');
  j.dirty_manifest_hash = Hash('3');
  j.force = order >= 3;
  j.confirmation_hash = Hash('4');
  j.restore_idempotency_key = "ck_restore";
  j.replay_not_after = "2026-08-14T10:00:00Z";
  j.lease_id = kLease;
  j.lease_epoch = 2;
  j.pull_principal_user_id = kUser;
  return j;
}

// Any failure to load the baseline makes a new one be written. A failed ASSERT only returns from
// this function, so the caller carries on.
void WriteFinishedForm(const std::string& root, const std::string& form) {
  auto local = LoadBaseline(root);
  if (!local.ok()) {
    LocalBaseline sample;
    sample.state.server_origin = std::string(kOrigin);
    sample.state.artifact_slug = std::string(kSlug);
    sample.state.workspace_id = std::string(kWorkspace);
    sample.state.device_id = std::string(kDevice);
    sample.state.baseline_revision = 1;
    sample.state.manifest_hash = sample.manifest.hash();
    ASSERT_TRUE(WriteBaseline(root, sample).ok());
    local = sample;
  }
  Journal journal = Pull(P::kBackupInstalled);
  // Origin and workspace come from the loaded baseline so journal and state match; slug and device
  // keep the fixture constants.
  journal.server_origin = local->state.server_origin;
  journal.workspace_id = local->state.workspace_id;
  auto bytes = EncodeJournal(journal);
  ASSERT_TRUE(bytes.ok());
  WriteFile(form + "/pending-operation.json", *bytes);
}

std::vector<KindPhase> AllKindPhases() {
  std::vector<KindPhase> all;
  for (K kind : {K::kPull, K::kRestore, K::kPublish, K::kWatch, K::kEdit, K::kTaskSubmit}) {
    // Walks the enum by number, so a phase valued above kTaskSubmitLeaseWait would not be listed
    // until this bound moves.
    for (int p = 0; p <= static_cast<int>(P::kTaskSubmitLeaseWait); ++p) {
      if (PhaseOfKind(kind, static_cast<P>(p))) all.push_back({kind, static_cast<P>(p)});
    }
  }
  return all;
}

// Returns the bytes written, for comparison with a kept copy. Truncation halves with integer
// division, so 101 bytes become 50; if the version text is absent, the content is written back
// unchanged.
std::string DamageJournal(const std::string& path, JournalDamage damage) {
  std::string bytes = ReadFile(path);
  switch (damage) {
    case JournalDamage::kTruncated:
      bytes.resize(bytes.size() / 2);
      break;
    case JournalDamage::kEmptyObject:
      bytes = "{}";
      break;
    case JournalDamage::kOtherVersion: {
      constexpr std::string_view kVersion = "pending-operation/v1";
      std::size_t at = bytes.find(kVersion);
      if (at != std::string::npos) bytes.replace(at, kVersion.size(), "pending-operation/v2");
      break;
    }
  }
  // Written readable by others too: whatever it was, the kept copy must end up owner-only.
  EXPECT_TRUE(platform::Remove(path).ok());
  // The removal above matters for the mode: on POSIX, opening an existing file would keep its old
  // permissions instead of applying 0644.
  WriteFile(path, bytes, 0644);
  return bytes;
}

}  // namespace localsync::testing
