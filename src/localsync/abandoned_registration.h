// Whose pull journal a call may recover, and what becomes of one it may not that stopped while
// registering its workspace. A pull into a folder with no workspace of this device registers one
// first, its journal at "workspace_registering" before anything else happens: it has touched
// neither the folder nor any pull on the service. Only its own device and user can replay that
// registration, so when another account's `artifact pull` is killed there, or meets one refusal,
// the journal would keep everyone else off the folder until that account pulled there again.
// Whoever else meets it removes it instead; at worst the service keeps a workspace nobody uses.
//
// The registering pull holds the folder's lock (journal_lock.h FolderLockID) from before it
// makes the control directory until it returns, so a free lock means the pull has stopped.
#pragma once

#include <string_view>

#include "base/result.h"
#include "credentialstore/store.h"
#include "localsync/journal.h"
#include "localsync/lock.h"

namespace localsync {

// A pull or restore journal of `origin` that `installation` may recover: written by its device,
// for its user or for none.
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
