// The trees a pull assembles, proves and exchanges inside the control directory: writing a tree
// from a manifest and a download, or from a scanned snapshot (its kept bytes, or the files it
// scanned); verifying a tree against a manifest; and the preserved paths carried from the old tree
// into the new one. None of these hold state or take locks; callers hold the workspace lock. Each
// takes a FaultHook that is asked after every step ("tree_created", "file_written", "tree_synced",
// "preserved_moved", "preserved_restored"), so a test can stop it there as a crash would.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "content/content.h"
#include "localpublish/scanner.h"
#include "localsync/errors.h"
#include "platform/file.h"

namespace localsync {

// Writes exactly the content of `file` into `destination` under `ctx`, or fails. Called from
// several threads at once.
using DownloadFunc =
    std::function<base::Status(const base::Context& ctx, const content::File& file, platform::File& destination)>;

// Creates the directory (0700); an existing path or a missing parent fails with the system error.
base::Status CreateEmptyTree(const std::string& path, const FaultHook& fault = {});
// Creates `root` (0700: it is installed in a person's folder only once it takes that folder's
// mode), writes every manifest file through `download` (created exclusively, flushed; files and
// folders with the modes a person's own would get), kParallelTransfers at a time and the first
// failure the answer, flushes the directories and verifies the tree (kErrIntegrity). A file the
// system could not make, or keep, under its name is kErrNameNotKept. A manifest naming a
// protected path is refused before anything is written. The fault hook is asked one step at a
// time.
base::Status WriteDownloadedTree(const base::Context& ctx, const std::string& root, const content::Manifest& manifest,
                                 const DownloadFunc& download, const FaultHook& fault = {});
// Creates `root` with the snapshot's files, owner-only, and requires a rescan to match it
// (kErrIntegrity).
base::Status WriteSnapshotTree(const std::string& root, const localpublish::Snapshot& snapshot,
                               const FaultHook& fault = {});
// Creates `root` with a copy of each of the snapshot's files, owner-only, each read again through
// `scanner` (which made the snapshot) and one small buffer, then written and flushed, in turn: a
// snapshot whose bytes were never kept. Each file must still be the entry the scan saw, with the
// bytes it hashed: localpublish::kErrFileChanged otherwise (kErrUnsafeFile, with kErrFileInUse,
// for one that cannot be read now). A rescan of `root`, which keeps no bytes, must then hold
// exactly the snapshot's files, entry by entry, and ignore nothing (kErrIntegrity); that rescan
// is the answer.
base::Result<localpublish::Snapshot> CopySnapshotTree(const std::string& root, const localpublish::Snapshot& snapshot,
                                                      const localpublish::WorkspaceScanner& scanner,
                                                      const FaultHook& fault = {});
// kErrIntegrity unless a scan of `root` ignores nothing and holds exactly the manifest's files;
// kErrNameNotKept when one of them is not found under its name.
base::Status VerifyExpectedTree(const std::string& root, const content::Manifest& manifest);
// Flushes every directory of the tree, deepest first.
base::Status SyncTreeDirectories(const std::string& root, const FaultHook& fault = {});

// The protected paths of a workspace to carry into its new tree, from the ignored list of a fresh
// scan of `root`: canonical, sorted, without nested entries, `.artifact/backup` added when it
// exists. kErrRecoveryRequired on anything else.
base::Result<std::vector<std::string>> PreservePlan(const std::string& root, const std::vector<std::string>& ignored);
// Whether every plan entry can be carried into the staged tree: each of its parent folders there is
// absent or a real directory, and nothing is at its own place; kErrRecoveryRequired otherwise.
base::Status CheckPreservePlan(const std::string& staging_root, const std::vector<std::string>& plan);
// Moves one plan entry from the old tree into the staged one (kErrRecoveryRequired when the
// source is not a real directory or regular file, or the destination exists).
base::Status MovePreservedPath(const std::string& old_root, const std::string& staging_root, std::string_view path,
                               const FaultHook& fault = {});
// Moves one plan entry back; safe to repeat (already back is success).
base::Status RestorePreservedPath(const std::string& old_root, const std::string& staging_root,
                                  std::string_view path, const FaultHook& fault = {});

}  // namespace localsync
