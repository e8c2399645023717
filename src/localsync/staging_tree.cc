// Writing, verifying and exchanging the trees of a control directory, and the preserved paths
// carried across an exchange.
#include "localsync/staging_tree.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string_view>
#include <utility>

#include "content/content.h"
#include "localpublish/protected_path.h"
#include "localsync/journal.h"
#include "localsync/journal_validators.h"
#include "localsync/native_policy.h"
#include "localsync/parallel_transfers.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace localsync {
namespace {

// The modes of the folders and files a tree is written with.
struct TreeModes {
  platform::Mode directory;
  platform::Mode file;
};

// The program's own copies stay owner-only.
constexpr TreeModes kOwnerOnly{0700, 0600};

// The error of making an entry of the tree under `root`: an entry the system says cannot be
// found or named, in a tree whose root is there, is a name it could not keep (kErrNameNotKept).
base::Error MakeFailure(const std::string& root, base::Error error) {
  // The root is looked up because a missing root gives kNotExist too, and that says nothing about
  // the entry's name.
  if ((error.Is(platform::kNotExist) || error.Is(platform::kInvalidArgument)) && platform::Lstat(root).ok()) {
    return base::Error::Join(kErrNameNotKept, std::move(error));
  }
  return error;
}

// Creates `relative` below `root` (missing parents and the file with `modes`, the file
// exclusively), lets `fill` write it, flushes and closes it. The first error wins: fill, then
// flush, then close.
base::Status WriteTreeFile(const std::string& root, const std::string& relative, const TreeModes& modes,
                           const std::function<base::Status(platform::File&)>& fill, const FaultHook& fault) {
  std::string path = Policy().Join({root, relative});
  if (base::Status made = platform::MkdirAll(Policy().Dir(path), modes.directory); !made.ok()) {
    return MakeFailure(root, made.error());
  }
  auto created = platform::CreateExclusive(path, modes.file);
  if (!created.ok()) return MakeFailure(root, created.error());
  platform::File file = std::move(created).value();
  base::Status filled = fill(file);
  // A failed fill makes the flush pointless but the file is still closed, so the handle is
  // released on every path. The "file_written" step is reached only by a file that was filled,
  // flushed and closed.
  base::Status synced = filled.ok() ? file.Sync() : base::Ok();
  base::Status closed = file.Close();
  if (!filled.ok()) return filled;
  if (!synced.ok()) return synced;
  if (!closed.ok()) return closed;
  return AtStep(fault, "file_written");
}

// The buffer a copy of a tree's files passes through: reused for every file, and below the size
// the allocator hands back to the system at once.
constexpr std::size_t kCopyBufferBytes = 256 * 1024;

// Lists a folder before the folders inside it, starting with the root itself. Only entries typed
// as directories are entered.
base::Status CollectDirectories(const std::string& dir, std::vector<std::string>& out) {
  out.push_back(dir);
  ASSIGN_OR_RETURN(auto entries, platform::ReadDir(dir));
  for (const platform::DirEntry& entry : entries) {
    if (entry.type != platform::FileType::kDirectory) continue;
    RETURN_IF_ERROR(CollectDirectories(Policy().Join({dir, entry.name}), out));
  }
  return base::Ok();
}

bool MovableEntry(const base::Result<platform::FileInfo>& info) {
  return info.ok() && (platform::IsRealDirectory(*info) || platform::IsRegular(*info));
}

// A lookup that fails for another reason, such as denied access, is neither absent nor movable.
// Callers that need one or the other then refuse instead of guessing what is there.
bool Absent(const base::Result<platform::FileInfo>& info) { return !info.ok() && info.error().Is(platform::kNotExist); }

using FillFromSnapshot = std::function<base::Status(const localpublish::SnapshotFile& file, platform::File& out)>;

// Creates `root`, writes each of the snapshot's files into it (owner-only, in the snapshot's order)
// with `fill`, flushes the tree's folders and scans it back without keeping its bytes.
base::Result<localpublish::Snapshot> WriteScannedTree(const std::string& root, const localpublish::Snapshot& snapshot,
                                                      const FillFromSnapshot& fill, const FaultHook& fault) {
  // Creation fails on an existing path, so the scan at the end sees a tree that began empty.
  RETURN_IF_ERROR(CreateEmptyTree(root, fault));
  for (const localpublish::SnapshotFile& file : snapshot.files) {
    RETURN_IF_ERROR(WriteTreeFile(
        root, file.file.path, kOwnerOnly, [&](platform::File& out) { return fill(file, out); }, fault));
  }
  RETURN_IF_ERROR(SyncTreeDirectories(root, fault));
  auto scanned = localpublish::Scanner().ScanDigests(root);
  if (!scanned.ok()) return kErrIntegrity;
  return scanned;
}

// Creates the destination's parents (folders of a person's tree) and moves the entry there;
// never over an existing entry.
base::Status MoveEntry(const std::string& source, const std::string& destination) {
  // The parents are made first because a rename needs its destination folder to exist. They stay
  // behind if the rename then fails, which does no harm to a repeat: MkdirAll accepts folders
  // already there.
  RETURN_IF_ERROR(
      platform::MkdirAll(Policy().Dir(destination), platform::DefaultCreationMode(platform::FileType::kDirectory)));
  return platform::RenameNoReplace(source, destination);
}

}  // namespace

base::Status CreateEmptyTree(const std::string& path, const FaultHook& fault) {
  RETURN_IF_ERROR(platform::Mkdir(path, 0700));
  return AtStep(fault, "tree_created");
}

base::Status SyncTreeDirectories(const std::string& root, const FaultHook& fault) {
  std::vector<std::string> directories;
  RETURN_IF_ERROR(CollectDirectories(root, directories));
  // Depth is the number of separators: `/r` has 1, `/r/a` has 2 and `/r/a/b` has 3, so the flush
  // order is `/r/a/b`, `/r/a`, `/r`. A folder is flushed after the folders below it.
  auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), Policy().Separator()); };
  std::stable_sort(directories.begin(), directories.end(),
                   [&](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
  for (const std::string& dir : directories) RETURN_IF_ERROR(platform::SyncDir(dir));
  return AtStep(fault, "tree_synced");
}

base::Status WriteDownloadedTree(const base::Context& ctx, const std::string& root, const content::Manifest& manifest,
                                 const DownloadFunc& download, const FaultHook& fault) {
  RETURN_IF_ERROR(CreateEmptyTree(root, fault));
  // The tree becomes the person's folder: its entries get the modes the person's own would.
  const TreeModes modes{platform::DefaultCreationMode(platform::FileType::kDirectory),
                        platform::DefaultCreationMode(platform::FileType::kRegular)};
  const std::vector<content::File>& files = manifest.files();
  // The whole manifest is checked before the first download starts, so a refusal leaves nothing
  // but the empty root.
  for (const content::File& file : files) {
    if (localpublish::IsProtectedPath(file.path, false)) return kErrIntegrity;
  }
  // WriteTreeFile runs on several transfer threads and each asks the hook, so the calls are put in
  // a queue by this mutex. Without a hook the wrapper stays empty too, and no lock is taken.
  std::mutex step_mu;
  FaultHook one_step_at_a_time;
  if (fault) {
    one_step_at_a_time = [&](std::string_view step) {
      std::lock_guard lock(step_mu);
      return fault(step);
    };
  }
  // Each transfer takes one index of `files` and downloads under the context it is handed, not the
  // outer `ctx`. RunTransfers must be finished before the folders are flushed and the tree is
  // verified, since both walk the complete tree.
  RETURN_IF_ERROR(RunTransfers(ctx, files.size(), kParallelTransfers, [&](const base::Context& transfer_ctx, std::size_t i) {
    const content::File& file = files[i];
    return WriteTreeFile(
        root, file.path, modes, [&](platform::File& out) { return download(transfer_ctx, file, out); },
        one_step_at_a_time);
  }));
  RETURN_IF_ERROR(SyncTreeDirectories(root, fault));
  return VerifyExpectedTree(root, manifest);
}

base::Status WriteSnapshotTree(const std::string& root, const localpublish::Snapshot& snapshot,
                               const FaultHook& fault) {
  auto scanned = WriteScannedTree(
      root, snapshot,
      [](const localpublish::SnapshotFile& file, platform::File& out) { return out.WriteAll(file.content); }, fault);
  if (!scanned.ok()) return scanned.error();
  // The files were written from the bytes kept in the snapshot, so the rescan is what proves that
  // the disk holds them. An ignored entry fails the check as well, because the manifest comparison
  // would not show it.
  if (!scanned->ignored.empty() || scanned->manifest.hash() != snapshot.manifest.hash() ||
      scanned->manifest.file_count() != snapshot.manifest.file_count() ||
      scanned->manifest.total_bytes() != snapshot.manifest.total_bytes()) {
    return kErrIntegrity;
  }
  return base::Ok();
}

base::Result<localpublish::Snapshot> CopySnapshotTree(const std::string& root, const localpublish::Snapshot& snapshot,
                                                      const localpublish::WorkspaceScanner& scanner,
                                                      const FaultHook& fault) {
  // The buffer starts uninitialized, so only the `n` bytes a read delivered may be passed on. It
  // is shared by all files, which works because WriteScannedTree fills them one after another;
  // copying in parallel would need a buffer for each thread.
  auto buffer = std::make_unique_for_overwrite<char[]>(kCopyBufferBytes);
  const std::span<char> chunk(buffer.get(), kCopyBufferBytes);
  auto copy = [&](const localpublish::SnapshotFile& file, platform::File& out) -> base::Status {
    ASSIGN_OR_RETURN(localpublish::ScannedFileReader in, scanner.Reopen(file));
    for (;;) {
      ASSIGN_OR_RETURN(std::size_t n, in.Read(chunk));
      // A read of 0 bytes is the end of the file. With full reads, a 600 KiB file passes through
      // as 256, 256 and 88 KiB before that.
      if (n == 0) return base::Ok();
      RETURN_IF_ERROR(out.WriteAll(std::string_view(chunk.data(), n)));
    }
  };
  auto scanned = WriteScannedTree(root, snapshot, copy, fault);
  if (!scanned.ok()) return scanned.error();
  if (!scanned->ignored.empty() || scanned->manifest.hash() != snapshot.manifest.hash() ||
      scanned->manifest.files() != snapshot.manifest.files()) {
    return kErrIntegrity;
  }
  return scanned;
}

base::Status VerifyExpectedTree(const std::string& root, const content::Manifest& manifest) {
  auto scanned = localpublish::Scanner().ScanDigests(root);
  if (!scanned.ok()) return kErrIntegrity;
  // A file written under its name yet not found there: the system keeps it under another.
  std::set<std::string_view> found;
  // The set holds views into the paths of `scanned`, which must therefore outlive it. Names are
  // checked before content because a renamed file would fail SameContent too and be reported as
  // kErrIntegrity. If a system stores `notes.` as `notes`, the lookup of `notes.` fails and the
  // answer is kErrNameNotKept.
  for (const content::File& file : scanned->manifest.files()) found.insert(file.path);
  for (const content::File& file : manifest.files()) {
    if (!found.contains(file.path)) return kErrNameNotKept;
  }
  if (!scanned->ignored.empty() || !content::SameContent(scanned->manifest, manifest)) return kErrIntegrity;
  // The manifest is rebuilt from its own entries to prove that its hash belongs to them. A tree
  // that matches the file list is still refused when the stated hash is for some other list.
  auto rebuilt = content::BuildManifest(manifest.files());
  if (!rebuilt.ok() || rebuilt->hash() != manifest.hash()) return kErrIntegrity;
  return base::Ok();
}

base::Result<std::vector<std::string>> PreservePlan(const std::string& root, const std::vector<std::string>& ignored) {
  std::vector<std::string> plan;
  for (std::string entry : ignored) {
    // An entry may end in a slash, as in `.git/`; the plan holds it as `.git`.
    if (!entry.empty() && entry.back() == '/') entry.pop_back();
    // `.artifact` is never carried as a whole. Only its backup is, and that is added below.
    if (entry.empty() || entry == ".artifact") continue;
    if (!AlreadyCanonicalPath(entry)) return kErrRecoveryRequired;
    plan.push_back(std::move(entry));
  }
  auto backup = platform::Lstat(Policy().Join({root, ".artifact", "backup"}));
  if (backup.ok()) {
    plan.push_back(".artifact/backup");
  } else if (!backup.error().Is(platform::kNotExist)) {
    // Any error but "not there" could hide an existing backup, which would then be left out of the
    // new tree unnoticed.
    return kErrRecoveryRequired;
  }
  std::sort(plan.begin(), plan.end());
  std::vector<std::string> compact;
  for (std::string& path : plan) {
    if (!compact.empty()) {
      const std::string& last = compact.back();
      if (path == last || (path.size() > last.size() && path.compare(0, last.size(), last) == 0 &&
                           path[last.size()] == '/')) {
        continue;
      }
    }
    compact.push_back(std::move(path));
  }
  if (compact.size() > kMaxPreservePaths || !ValidPreservePaths(compact)) return kErrRecoveryRequired;
  return compact;
}

base::Status CheckPreservePlan(const std::string& staging_root, const std::vector<std::string>& plan) {
  for (const std::string& path : plan) {
    // Each slash ends one parent: for `a/b/c` the loop looks at `a` and `a/b`, and the line after
    // it requires `a/b/c` itself to be absent. Lstat does not follow links, so a link in a
    // parent's place is refused rather than leading the later move out of the staged tree.
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      auto parent = platform::Lstat(Policy().Join({staging_root, std::string_view(path).substr(0, slash)}));
      if (!Absent(parent) && !(parent.ok() && platform::IsRealDirectory(*parent))) return kErrRecoveryRequired;
    }
    if (!Absent(platform::Lstat(Policy().Join({staging_root, path})))) return kErrRecoveryRequired;
  }
  return base::Ok();
}

base::Status MovePreservedPath(const std::string& old_root, const std::string& staging_root, std::string_view path,
                               const FaultHook& fault) {
  std::string source = Policy().Join({old_root, path});
  std::string destination = Policy().Join({staging_root, path});
  // Unlike RestorePreservedPath, this does not accept a repeat: once the entry has moved, the
  // source is gone and the answer is kErrRecoveryRequired.
  if (!MovableEntry(platform::Lstat(source)) || !Absent(platform::Lstat(destination))) return kErrRecoveryRequired;
  RETURN_IF_ERROR(MoveEntry(source, destination));
  return AtStep(fault, "preserved_moved");
}

base::Status RestorePreservedPath(const std::string& old_root, const std::string& staging_root,
                                  std::string_view path, const FaultHook& fault) {
  std::string source = Policy().Join({staging_root, path});
  std::string destination = Policy().Join({old_root, path});
  auto from = platform::Lstat(source);
  auto to = platform::Lstat(destination);
  // Of the four cases, only staged copy gone and old one present means the work is already done.
  // Staged present and old absent is moved back; both present or both absent is refused, since
  // neither tells which copy is right.
  if (Absent(from) && to.ok()) return base::Ok();
  if (!MovableEntry(from) || !Absent(to)) return kErrRecoveryRequired;
  RETURN_IF_ERROR(MoveEntry(source, destination));
  return AtStep(fault, "preserved_restored");
}

}  // namespace localsync
