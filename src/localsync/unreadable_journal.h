// A pending-operation journal that cannot be read (cut short, emptied, of another version, or gone
// while the operation's trees are still there) names no operation to finish or undo, so no call
// could ever move past it, and a pull stopped in its exchange would keep the workspace folder
// moved away for good. Rather than refuse for ever, the operation is given up: a tree the
// exchange moved away is put back where the workspace folder was, and everything else the control
// directory held, the journal included, is kept owner-only in a new backup under the folder's
// `.artifact/backup`, where a person finds it. Nothing is removed but a staged download, which is
// the service's.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "crypto/random.h"
#include "encoding/bytes.h"
#include "localsync/control.h"
#include "localsync/errors.h"
#include "localsync/lock.h"

namespace localsync {

// Whether the control directory of `control` exists, is the user's own (CheckControlOwner), holds
// only entries the program makes there (after the leftovers of an interrupted journal write) and a
// journal that does not load, or no journal beside one of its trees.
bool JournalUnreadable(const Control& control);

// A name for a backup under `.artifact/backup`, as the journal's backup destinations have: the UTC
// time `now` with nanoseconds, a hyphen and the 6 `random` bytes as 8 base64url characters.
std::string BackupName(std::chrono::system_clock::time_point now, const encoding::Bytes& random);
// BackupName of the clock's time and fresh random bytes.
base::Result<std::string> NewBackupName(const base::Clock& clock, crypto::RandomSource& random);

// The backup of `name` relative to the workspace root, with "/": `.artifact/backup/<name>`.
std::string BackupDestination(std::string_view name);

// Gives up the operation of an unreadable journal; the caller holds the lock of FolderLockID
// (journal_lock.h). A root missing while `old-root` holds the previous tree gets that tree back,
// with every protected entry the exchange had carried into `staging-root`, and so does one made
// something other than a folder meanwhile, which first goes aside beside the root (KeptAsidePath
// of `name`); a root missing without `old-root` is created empty. Then `old-root`, `backup`, a
// `staging-root` that still holds anything but the download, and the journal (owner read and
// write only) move into `.artifact/backup/<name>`, with the root's state files when a write of
// them was cut short, and the empty control directory goes. Answers every place something was
// kept, relative to the root: "../" and the name of what went aside, when something did, then
// BackupDestination of `name`. Refused before anything is touched, as CheckControlOwner refuses,
// when the control directory is not the user's own, or what stands in the root's place while
// `old-root` holds the previous tree is another account's (ForeignEntry); kErrRecoveryRequired
// when the journal loads after all, the root's backups are not the folder's own (a link), or a tree holds something a backup
// cannot (a link, a special file); whatever was put back stays put back.
base::Result<std::vector<std::string>> SetAsideUnreadableJournal(const Control& control, std::string_view name,
                                                                 const FaultHook& fault = {});

// For operations that meet the control directory before they can lock anything: takes the lock of
// FolderLockID (journal_lock.h) (kErrWorkspaceBusy, or the lock manager's error), checks
// JournalUnreadable again under it and sets the journal aside under a new backup name. No place
// when there is nothing to set aside by then: the directory is gone, or its journal loads.
base::Result<std::vector<std::string>> LockAndSetAsideUnreadableJournal(const Control& control,
                                                                        std::string_view origin,
                                                                        const LockManager& locks,
                                                                        const base::Clock& clock,
                                                                        crypto::RandomSource& random,
                                                                        const FaultHook& fault = {});

}  // namespace localsync
