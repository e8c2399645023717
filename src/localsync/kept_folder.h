// A folder the person made again while a pull or restore had the workspace root moved away (an
// editor saving into it, a person re-creating it) is their newest work: the exchange keeps it
// before it installs the new tree. It goes among the new tree's backups when it can (a real
// directory of real directories and regular files); anything else (a link or a special file inside,
// or the path made a file or a link) is moved aside whole beside the root. Keeping it is a step the
// journal does not record, so its name carries a mark of the operation: whichever call finishes
// or rolls the operation back finds what an earlier, stopped call kept, and names it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "localsync/control.h"
#include "localsync/journal.h"
#include "localsync/pull_result.h"

namespace localsync {

// A backup name (unreadable_journal.h) of `now` whose last eight characters come from the
// operation id of `journal`.
std::string KeptFolderName(std::chrono::system_clock::time_point now, const Journal& journal);

// The path beside the root for something kept under `name` that cannot go into a backup: the
// root's own name, ".kept-" and `name`.
std::string KeptAsidePath(const Control& control, std::string_view name);

// Moves the entry at the root's path out of the way under KeptFolderName: into
// `<backups>/<name>` when it is a real directory that a backup may hold, else beside the root; an
// empty directory of the user's own is removed instead. The root's path is free afterwards.
base::Status KeepRemadeFolder(const Control& control, const Journal& journal, std::string_view backups,
                              std::chrono::system_clock::time_point now);

// What an answer names for the operation's kept folders, relative to the root: "../" and the name
// of one kept beside the root; else the one kept among the root's backups, or ".artifact/backup"
// when `own_backup` (the operation's own backup destination) or a second one is there too; else
// `own_backup`. Only what the user owns is taken for kept beside the root: a parent open to other
// accounts lets them make entries of any name there.
std::string KeptAnswer(const Control& control, const Journal& journal, const std::string& own_backup);

// Every place the operation kept something, relative to the root: `own_backup` when there is one,
// each folder kept among the root's backups, then each kept beside the root (of the user's own).
std::vector<std::string> KeptPlaces(const Control& control, const Journal& journal, const std::string& own_backup);

// Names in `result` what the operation kept: `backup` as KeptAnswer names it, and `backups` every
// place (KeptPlaces) when there is more than one, so that none goes unnamed.
void NameKept(Result& result, const Control& control, const Journal& journal, const std::string& own_backup);

}  // namespace localsync
