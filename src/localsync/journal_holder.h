// Whose pending journal a call meets, and what becomes of one it may not go on with.
//
// A journal of this service written by another device (the other host's profile, the command
// line) or for another user holds an operation only they can go on with: to this call the folder
// is busy, not in need of a recovery it cannot make. One of another service (a development build
// pointed elsewhere) is that service's to finish.
//
// A pull into a folder with no workspace of its device registers one first, its journal at
// "workspace_registering" before anything else happens: it has touched neither the folder nor any
// pull on the service. When another account's `artifact pull` is killed there, or meets one
// refusal, that journal would keep everyone else off the folder until that account pulled there
// again, so whoever else meets it removes it; at worst the service keeps a workspace nobody uses.
// The registering pull holds the folder's lock (journal_lock.h FolderLockID) from before it makes
// the control directory until it returns, so a free lock means the pull has stopped.
#pragma once

#include <string_view>

#include "base/result.h"
#include "credentialstore/store.h"
#include "localsync/journal.h"
#include "localsync/lock.h"

namespace localsync {

enum class JournalHolder {
  kThisInstallation,  // this service, this device, and this user or none named
  kOtherHost,         // this service, another device or user
  kOtherService,
};

JournalHolder HolderOf(const Journal& journal, std::string_view origin,
                       const credentialstore::Installation& installation);

// A pull or restore journal of `origin` that `installation` may recover.
bool OwnedPullJournal(const Journal& journal, std::string_view origin,
                      const credentialstore::Installation& installation);

// Removes, with its control directory, the journal of `root` when it is a pull of `server_origin`
// at "workspace_registering" that `installation` does not own, read again under the folder's lock
// and unchanged. True when it removed one; false when the root holds no such journal. Fails with
// the lock's error (kErrWorkspaceBusy while the registering pull still runs), or
// kErrRecoveryRequired when the directory holds more than the journal.
base::Result<bool> RemoveAbandonedRegistration(const LockManager& locks, std::string_view server_origin,
                                               std::string_view root,
                                               const credentialstore::Installation& installation);

}  // namespace localsync
