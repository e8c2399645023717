// artifact_release_edit: gives back exactly the lease of the latest acquisition, for the caller
// who holds its handle. The release intent is journaled before the service is asked, so a
// release cut short anywhere is finished by repeating the call with the same handle and key.
#include "localsync/errors.h"
#include "localsync/pull_result.h"
#include "mcpserver/credential_answers.h"
#include "mcpserver/edit/coordinator.h"
#include "mcpserver/edit/failures.h"
#include "platform/path_policy.h"

namespace mcpserver::edit {
namespace {

using localsync::JournalPhase;

ReleaseEditOutput Release(Words words) {
  ReleaseEditOutput out;
  out.status = std::string(words.status);
  out.failure_code = std::string(words.failure_code);
  out.next_action = std::string(words.next_action);
  return out;
}

// The phases in which a handle still counts: acquired can begin a release, requested continues
// one, and terminal lets a repeat hear again that it is released.
bool ReleaseCapable(JournalPhase phase) {
  return phase == JournalPhase::kEditAcquired || phase == JournalPhase::kEditReleaseRequested ||
         phase == JournalPhase::kEditReleaseTerminal;
}

}  // namespace

// The checks up to the lock change nothing in the journal. Then the journal is read again, moved
// to requested, the service asked, and the journal moved to terminal; each step relies on the one
// before being on disk.
ReleaseEditOutput EditCoordinator::ReleaseEdit(const base::Context& ctx, const ReleaseEditInput& input) {
  std::lock_guard guard(mu_);
  if (!ValidLeaseHandle(input.lease_handle)) return Release(kHandleUnavailable);
  const platform::PathPolicy& policy = platform::NativePolicy();
  if (input.workspace_root.empty() || !policy.IsAbsolute(input.workspace_root)) return Release(kRecoveryRequired);
  base::Result<localsync::Control> resolved = localsync::ResolveControl(input.workspace_root);
  // A path whose resolved root differs from its own cleaned text is refused, so the journal used
  // is the one of the folder named.
  if (!resolved.ok() || resolved->root != policy.Clean(input.workspace_root)) return Release(kRecoveryRequired);
  LoadedInstallation loaded = LoadCurrentInstallation(ctx, options_.credentials.get());
  if (loaded.failure.failed()) return Release(CredentialWords(loaded.failure));
  const credentialstore::Installation& installation = *loaded.installation;

  // Once a pull or a restore took the journal over, the handle releases nothing.
  base::Result<localsync::Control> control = localsync::ExistingControl(resolved->root);
  if (!control.ok()) return Release(kHandleUnavailable);
  base::Result<localsync::Journal> journal = localsync::LoadJournal(*control);
  // The load result is tested first because the later comparisons read the journal. Origin, device
  // and user must be this installation's, whose credential the release is sent with.
  if (!journal.ok() || journal->kind != localsync::JournalKind::kEdit ||
      journal->server_origin != options_.server_url || journal->device_id != installation.device_id.String() ||
      journal->principal_user_id != installation.user_id.String()) {
    return Release(kRecoveryRequired);
  }
  // An empty hash means the journal has no handle to compare with.
  if (journal->lease_handle_hash.empty() || !SameLeaseHandle(journal->lease_handle_hash, input.lease_handle)) {
    return Release(kHandleUnavailable);
  }
  // The key is looked at after the handle, so a wrong handle gets the same answer whatever key
  // comes with it.
  if (!ValidEditKey(input.idempotency_key)) return Release(kReleaseKeyMismatch);
  if (!ReleaseCapable(journal->phase)) return Release(kHandleUnavailable);
  // From the acquired phase any well-formed key begins the release and is recorded. Afterwards
  // that key alone continues it: begun with ck_a, a call with ck_b answers idempotency_mismatch.
  if (journal->phase != JournalPhase::kEditAcquired && input.idempotency_key != journal->release_idempotency_key) {
    return Release(kReleaseKeyMismatch);
  }
  // The lock needs the workspace id, so the journal had to be read before it. `lock` keeps it
  // until the method returns.
  auto lock = options_.locks->Acquire(options_.server_url, journal->workspace_id);
  if (!lock.ok()) return Release(ReleaseEditLockFailure(lock.error()));
  base::Result<localsync::Journal> again = localsync::LoadJournal(*control);
  // The whole record is compared, since another process may have moved it on before the lock was
  // had; the checks above would then be about an old state.
  if (!again.ok() || !(*again == *journal)) return Release(kRecoveryRequired);
  // A finished release is answered from the journal without asking the service.
  if (journal->phase == JournalPhase::kEditReleaseTerminal) return Release(kReleased);

  base::Result<apiclient::Client> client =
      apiclient::Client::NewAuthenticated(options_.server_url, options_.http, installation.credential);
  if (!client.ok()) return Release(kLogin);
  // The journal is moved from here; later steps use `record`.
  localsync::Journal record = *std::move(journal);
  // A repeated call finds the requested phase with its key already written and goes straight to
  // the service.
  if (record.phase == JournalPhase::kEditAcquired) {
    record.phase = JournalPhase::kEditReleaseRequested;
    record.release_idempotency_key = input.idempotency_key;
    if (auto failed = Persist(*control, record, "edit_release_requested", kReleaseRetryable)) return Release(*failed);
  }
  // Lease id and epoch come from the journal; the caller supplies just the handle that proves the
  // claim to them.
  apiclient::LeaseCondition condition{*uuid::ParseCanonical(record.workspace_id),
                                      *uuid::ParseCanonical(record.lease_id), record.lease_epoch};
  base::Status released = client->ReleaseLease(ctx, record.artifact_slug, condition);
  // "lease_lost": the service holds no lease under this condition any more, which is the end
  // the release wants.
  if (!released.ok() && localsync::APIErrorCode(released.error()) != "lease_lost") {
    // The journal stays at the requested phase, so the same handle and key try again.
    return Release(ReleaseEditMutationFailure(released.error()));
  }
  // The lease may be gone already, yet the answer is retryable: the repeat gets "lease_lost",
  // passes the test above and writes the terminal phase.
  if (Stopped("lease_released") || ctx.Done()) return Release(kReleaseRetryable);
  record.phase = JournalPhase::kEditReleaseTerminal;
  record.edit_terminal_status = "released";
  // Released is answered after this write, so a caller who hears it can count on the journal
  // saying the same.
  if (auto failed = Persist(*control, record, "edit_release_terminal", kReleaseRetryable)) return Release(*failed);
  return Release(kReleased);
}

}  // namespace mcpserver::edit
