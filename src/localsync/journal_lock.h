// Which workspace lock guards the journal of a control directory, and taking it. A journal is
// trusted only as read under the lock of the workspace it names, and which lock that is can only
// be learnt by reading it first: as written, without the directory's checks (another call may be
// writing beside it). While no journal can be read (it is being replaced, or its directory
// cleaned up), the lock is the one the folder's own state names. Whoever takes the lock reads the
// journal again under it and checks that it still names that workspace: another call may have
// moved the operation on, or ended it, meanwhile.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "localsync/control.h"
#include "localsync/journal.h"
#include "localsync/lock.h"

namespace localsync {

// The journal as written, read without the control directory's checks but its owner's
// (CheckControlOwner); nothing when it cannot be read or decoded.
std::optional<Journal> PeekJournal(const Control& control);

// The workspace id the folder's own state names for `origin`, read from the root or, while an
// exchange has the root moved away, from `old-root` of a control directory of the user's own;
// empty when neither names one.
std::string WorkspaceOfFolder(const Control& control, std::string_view origin);

// The lock that guards the control directory of a folder while no journal reads there, and a
// pull's journal while it registers its workspace: that of WorkspaceOfFolder, or, when the folder
// names none (a first pull's), one named after the control directory itself, so that two calls
// meeting the same unreadable journal do not both act on it.
std::string FolderLockID(const Control& control, std::string_view origin);

// The workspace whose lock guards the journal of `control` for `origin`: the one the journal
// names when it is `origin`'s, or, while no journal reads, WorkspaceOfFolder. Empty when none is
// named (a journal of another origin, one of a workspace still being registered).
std::string GuardingWorkspace(const Control& control, std::string_view origin);

// The lock of `workspace_id` at `origin`, or none (null) when the text names no workspace (empty,
// or the nil id). The lock manager's error (kErrWorkspaceBusy while another holds it).
base::Result<std::unique_ptr<WorkspaceLock>> LockNamedWorkspace(const LockManager& locks, std::string_view origin,
                                                                std::string_view workspace_id);

}  // namespace localsync
