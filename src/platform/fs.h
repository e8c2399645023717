// File-system entries by path: status queries, directories, removal and renaming. Nothing here
// follows a symbolic link unless its name says so (Stat, RealPath).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/file.h"
#include "platform/file_info.h"

namespace platform {

// Status of the entry itself; a link is reported as a link.
base::Result<FileInfo> Lstat(const std::string& path);
// Status of what the path leads to, following links.
base::Result<FileInfo> Stat(const std::string& path);
// Whether the directory is the root of a mounted volume (its volume differs from its parent's).
base::Result<bool> IsMountRoot(const std::string& path);

struct DirEntry {
  std::string name;
  FileType type = FileType::kOther;  // the entry's own kind, links not followed
};
// The entries of a directory (without "." and ".."), sorted by name in ascending byte order. The
// directory itself must not be a link (kIsLink).
base::Result<std::vector<DirEntry>> ReadDir(const std::string& path);

// Creates one directory with exactly `mode`; an existing entry gives kExist.
base::Status Mkdir(const std::string& path, Mode mode);
// Creates the directory and its missing parents with exactly `mode`; an existing directory is fine.
base::Status MkdirAll(const std::string& path, Mode mode);
// What a person types at this system's usual prompt to make the directory and its missing parents,
// `path` quoted where that prompt would split or expand it: `mkdir -p` here, plain `mkdir` at a
// Windows prompt (where it makes the parents too). Never run by the program: only named to a person.
std::string MakeDirectoriesCommand(const std::string& path);
// MkdirAll, then requires a real directory (not a link: kIsLink; not a file: kNotDirectory) and
// sets its mode to exactly `mode`.
base::Status EnsureDirectory(const std::string& path, Mode mode);
// Sets the permission bits of the entry itself; a link gives kIsLink.
base::Status Chmod(const std::string& path, Mode mode);
// The permission bits an entry of `type` gets when a person's program creates it without asking
// for any: the system's default for the kind (read and write for a file, and search for a
// directory, for everyone) narrowed by the user's file-creation mask. For files the program puts
// in a person's folder as the person's own; its private files keep their owner-only modes.
Mode DefaultCreationMode(FileType type);
// The permission bits a status query reports for a file created or set with exactly `mode`:
// `mode` itself here; on Windows, which keeps no permission bits but a read-only attribute, 0600
// when `mode` lets the owner write and 0400 otherwise.
Mode StoredMode(Mode mode);
// Flushes a directory's entries (creations, renames, removals) to the disk.
base::Status SyncDir(const std::string& path);

// Removes a file or link (never a directory).
base::Status Remove(const std::string& path);
// Removes an empty directory; a non-empty one gives kNotEmpty.
base::Status RemoveDir(const std::string& path);
// Removes the entry and, for a real directory, everything below it. Links met on the way are
// removed themselves, never followed. An absent path is success.
base::Status RemoveAll(const std::string& path);

// Moves `from` to `to`, replacing an existing file at `to`.
base::Status Rename(const std::string& from, const std::string& to);
// Moves `from` to `to` only when nothing exists at `to` (not even an empty directory): kExist.
base::Status RenameNoReplace(const std::string& from, const std::string& to);
// Swaps two existing entries in one step: at no moment is either name free for another program to
// take. kUnsupported where the system or the file system has no such step, and nothing has moved
// then.
base::Status ExchangeEntries(const std::string& a, const std::string& b);
// Whether this system has the step at all (a file system may still refuse it): Windows has none
// for directories.
bool ExchangesEntries();

// The absolute path with every symbolic link resolved and each element spelled as its folder
// stores it; the entry must exist. Windows junctions and other mount points stay in the path.
base::Result<std::string> RealPath(const std::string& path);
// Whether any element of the absolute path, from the first one below its volume's root to the
// entry itself, is a symbolic link, a junction or another reparse point: the test for a path
// that must lead where it says without passing through any (RealPath keeps junctions). Each
// element is looked at without following it; one that cannot be looked at is an error.
base::Result<bool> LinkOnPath(const std::string& path);
base::Result<std::string> WorkingDirectory();
base::Status ChangeWorkingDirectory(const std::string& path);
// The absolute path of the running program. A program started from a sealed copy of its file
// (SealedCopy) answers the path it was started by (its argv[0], which must then be absolute).
base::Result<std::string> ExecutablePath();
// The bytes the running program was started from, open for reading from their start: its file,
// or the sealed copy it was started from.
base::Result<File> OpenExecutableImage();

// The id of this process.
std::int64_t CurrentProcessId();
// The id of the process that started this one (of whoever took it over once that one ended).
std::int64_t ParentProcessId();
// The text identity of the user the process runs as (its numeric id here, a SID on Windows).
std::string CurrentUserId();
// Whether the entry a status query saw is owned by the user the process runs as.
bool OwnedByCurrentUser(const FileInfo& info);
// Whether nobody but the current user and the system's administrator (root here) can change the
// entry a status query saw: it belongs to one of them, and neither group nor others may write it.
bool WritableOnlyByUserOrSystem(const FileInfo& info);
// Whether the entry (not followed) belongs to the current user and nobody else may use it: owner
// is the effective user and no group or other permission bit is set (on Windows: the access list
// holds exactly two entries, neither inherited, granting every file right to the user and to the
// system).
base::Result<bool> OwnerOnly(const std::string& path);
// Why the entry a status query saw is not the current user's alone, as a phrase naming the cause
// ("is owned by user 1001 (alice)", the user's name from the user database where it has one; "is
// open to other users (mode 0777)"); empty when the user owns it and
// nobody else may change it: neither group nor others may write it (on Windows: the user owns it and
// its access list lets nobody but the user and the system change it). Ask it of the status of a
// handle held open (File::Stat, Directory::Stat, Directory::StatChild) and go on through that
// handle, so that the entry judged is the entry used.
std::string NotUsersOwn(const FileInfo& info);

}  // namespace platform
