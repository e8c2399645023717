// An edit intent whose journal says it is over: its lease given back ("edit_release_terminal"),
// its lease request ended without a lease ("edit_request_terminal"), or the registration of its
// new workspace refused ("edit_workspace_invalid"). Such a journal holds no lease and carries no
// operation; it only answers repeats of its own intent. The operations that need the folder
// (pull, publish, restore) remove it before they begin, so an intent that ended never keeps them
// off the folder.
#pragma once

#include <string_view>

#include "base/result.h"
#include "localsync/journal.h"
#include "localsync/lock.h"

namespace localsync {

bool EndedEditJournal(const Journal& journal);

// Removes the ended edit journal of `root`, with its control directory, when it belongs to
// `server_origin`, whichever device or user wrote it: the other host's profile and the command
// line share the folder and the person, not the device id. The journal is read again under its
// workspace's lock (a journal without a workspace has none) and must not have changed. True when
// it removed one; false when the root holds no such journal (none, another kind or phase, another
// origin, one that cannot be read, or one replaced meanwhile), which is left as it is. Fails with
// the lock's error (kErrWorkspaceBusy while another operation holds it), or kErrRecoveryRequired
// when the directory holds more than the journal.
base::Result<bool> RemoveEndedEditJournal(const LockManager& locks, std::string_view server_origin,
                                          std::string_view root);

}  // namespace localsync
