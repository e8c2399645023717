// The control directory of a workspace: `.artifact-txn-<identity>` beside the root, holding the
// pending-operation journal and, during a pull or restore, the staged, old and backup trees (a
// watch's publish keeps its frozen copy in `staging-root`, a publish from its change-set request
// on only its confirmed manifest). Its existence means an operation is pending; its exclusive
// creation claims a workspace that has no workspace id yet and so cannot be locked.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/file_info.h"

namespace localsync {

inline constexpr std::string_view kControlPrefix = ".artifact-txn-";
inline constexpr std::string_view kControlProbePrefix = ".artifact-control-probe-";
inline constexpr std::string_view kStagingRootName = "staging-root";
inline constexpr std::string_view kOldRootName = "old-root";
inline constexpr std::string_view kBackupName = "backup";
// A finished operation's control directory is renamed to its path followed by this suffix, a hyphen
// and random characters (CleanupCompletedControl); earlier versions used the suffix alone.
inline constexpr std::string_view kCompletedSuffix = ".completed";

// A plain value; valid only as ResolveControl made it.
struct Control {
  std::string root;      // cleaned, absolute
  std::string parent;    // directory part of root
  std::string path;      // parent joined with kControlPrefix + identity
  std::string identity;  // WorkspaceIdentity of root

  bool operator==(const Control&) const = default;
};

// Derives the control directory of a root; touches no file.
base::Result<Control> ResolveControl(std::string_view root);
// Checks that a new operation may start on the root: the root and its parent are real
// directories on one volume (kErrControlUnavailable otherwise), its backups are sound, no control
// directory exists (kErrRecoveryRequired; CheckOwnFolder's refusal when what is there, the
// folder's state or the folder itself is not the user's own) nor one displaced under a completed name
// (CheckDisplacedControl), and the parent is writable.
base::Result<Control> PreflightControl(std::string_view root);
// PreflightControl, then creates the control directory exclusively (0700).
base::Result<Control> CreateControl(std::string_view root);
// Finds and validates the control directory of a pending operation (kErrJournalMissing: none).
base::Result<Control> ExistingControl(std::string_view root);
// Re-checks a Control value and the directory's contents, whose owner CheckControlOwner judges
// first.
base::Status ValidateControl(const Control& control);
// Whether what stands at `path` (a control directory, or its completed form) may be taken for the
// user's own work: a directory that the user owns and nobody else may change, examined through one
// handle held open, whose entries are each the user's and closed to everybody else too, but for
// `old-root`: the person's folder as it stood in the root's place, with the permissions it had
// there, which must be the user's own all the same (a folder another account made would otherwise
// come back as the person's). Success when nothing is there, or something that is no directory but
// the user's (whose kind the callers judge). Otherwise kErrControlUnavailable naming the entry and
// the cause: another account may have made it, or may change it, so nothing in it is read,
// trusted or moved.
base::Status CheckControlOwner(const std::string& path);
// The refusal, as asked before anything of the folder is answered, of what another account holds
// where the folder's operations need it: CheckControlOwner's refusal of the control directory of
// `control`, CheckTreeOwner's of its backup and of a staged tree no exchange has carried anything
// into yet, and the folder's state (`.artifact`) owned by another account, as a folder that other
// account bound is. Success otherwise, whatever else is there for the caller's own checks to judge.
// A completed form is no name any operation needs (CleanupCompletedControl), so another account's
// holds nothing up.
base::Status CheckControlNames(const Control& control);
// The refusal of an exchanging operation (a pull, a restore) of a folder that is not the user's
// own: moved into the control directory it would come back as the user's, with the permissions
// another account gave it, and its place would hold what that account may change.
base::Status CheckFolderOwner(const Control& control);
// CheckControlNames, then CheckFolderOwner: what an operation that exchanges nothing (a publish, a
// watch, an edit intent, a status) asks before it works in the folder. Another account's folder is
// theirs to change: published, bound or watched by the user, their changes would become the
// user's revisions. (A pull asks CheckFolderOwner only once its own pending operation there is
// settled: that ends with the refusal too, and leaves nothing of the user's beside the folder.)
base::Status CheckOwnFolder(const Control& control);
// What ForeignEntry refused, for the answers that name it: the entry and the check's own words.
struct ForeignEntryDetail final : base::ErrorDetail {
  std::string path;
  std::string phrase;
};
// The refusal (kErrControlUnavailable) of the entry at `path` beside a folder, naming it and
// `cause` (a phrase of platform::NotUsersOwn); it carries a ForeignEntryDetail.
base::Error ForeignEntry(const std::string& path, std::string_view cause);
// The cause of a ForeignEntry refusal as an answer gives it to a person and an agent: the entry
// relative to the root of `control` (never an absolute path), the check's own words, and whose it
// is and what ends it; that of a displaced control directory (DisplacedCause). Empty for any other
// error.
std::string RefusalCause(const base::Error& error, const Control& control);
// The first entry below `dir`, at any depth, that the user does not own, as ForeignEntry refuses
// it: what the program made in a control directory (a staged tree, a backup) is the user's all
// the way down, and anything else came from elsewhere.
base::Status CheckTreeOwner(const std::string& dir);
// Why an entry a person may make or choose the permissions of (their folder, something made in
// its place, a link) is not theirs: platform::NotUsersOwn of its owner alone; empty when it is.
std::string NotOwnedByUser(platform::FileInfo info);
// Checks the root's .artifact/backup tree: absent, or real directories and regular files all the way
// from the root, .artifact itself included (kErrRecoveryRequired otherwise).
base::Status ValidateExistingBackup(std::string_view root);
// Whether every entry below `dir` is a real directory or a regular file that opens without
// following links and reads: what a tree under .artifact/backup must be.
bool BackupTreeValid(const std::string& dir);
// Whether `control` is internally consistent (path and identity follow from root and parent).
bool ControlConsistent(const Control& control);

std::string ControlEntry(const Control& control, std::string_view name);

}  // namespace localsync
