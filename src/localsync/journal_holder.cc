// Whose pending journal a call meets, and the removal of another account's stopped registration.
#include "localsync/journal_holder.h"

#include <memory>
#include <string>

#include "localsync/control.h"
#include "localsync/control_cleanup.h"
#include "localsync/errors.h"
#include "localsync/journal_lock.h"
#include "localsync/pull_api.h"

namespace localsync {

JournalHolder HolderOf(const Journal& journal, std::string_view origin,
                       const credentialstore::Installation& installation) {
  // The service is settled first, so device and user ids are compared only within one origin.
  if (journal.server_origin != origin) return JournalHolder::kOtherService;
  const std::string user = installation.user_id.String();
  // An id that names nobody passes, because a journal need not fill all three user fields. One
  // field naming another user is enough to make the journal kOtherHost.
  auto user_ok = [&](const std::string& id) { return NoWorkspaceID(id) || id == user; };
  // The device gets no such allowance: it must be equal even when no user is named.
  bool ours = journal.device_id == installation.device_id.String() && user_ok(journal.principal_user_id) &&
              user_ok(journal.pull_principal_user_id) && user_ok(journal.restore_principal_user_id);
  return ours ? JournalHolder::kThisInstallation : JournalHolder::kOtherHost;
}

bool OwnedPullJournal(const Journal& journal, std::string_view origin,
                      const credentialstore::Installation& installation) {
  return HolderOf(journal, origin, installation) == JournalHolder::kThisInstallation &&
         (journal.kind == JournalKind::kPull || journal.kind == JournalKind::kRestore);
}

base::Result<bool> RemoveAbandonedRegistration(const LockManager& locks, std::string_view server_origin,
                                               std::string_view root,
                                               const credentialstore::Installation& installation) {
  base::Result<Control> control = ExistingControl(root);
  // A folder without a usable control directory is reported as nothing removed, not as an error.
  if (!control.ok()) return false;
  base::Result<Journal> journal = LoadJournal(*control);
  if (!journal.ok() || journal->kind != JournalKind::kPull || journal->phase != JournalPhase::kWorkspaceRegistering ||
      journal->server_origin != server_origin || OwnedPullJournal(*journal, server_origin, installation)) {
    return false;
  }
  // A valid pull journal at this phase names no workspace yet, so the lock id comes from the
  // folder. FolderLockID falls back on an id of its own, which keeps this from being the null
  // lock.
  ASSIGN_OR_RETURN(std::unique_ptr<WorkspaceLock> lock,
                   LockNamedWorkspace(locks, server_origin, FolderLockID(*control, server_origin)));
  // Its own device may have moved it on, or ended it, before the lock was had.
  base::Result<Journal> again = LoadJournal(*control);
  // The whole journal is compared, not just its phase.
  if (!again.ok() || !(*again == *journal)) return false;
  // Temporaries go first: if that fails, RemoveJournal is not called and the journal stays for a
  // later call.
  if (!RemoveStaleJournalTemporaries(*control).ok() || !RemoveJournal(*control).ok()) return kErrRecoveryRequired;
  return true;
}

}  // namespace localsync
