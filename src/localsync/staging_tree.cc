#include "localsync/staging_tree.h"

#include <algorithm>
#include <mutex>

#include "localpublish/protected_path.h"
#include "localsync/errors.h"
#include "localsync/tree_step.h"
#include "platform/atomic_file.h"
#include "platform/fs.h"
#include "platform/path_policy.h"

namespace localsync {
namespace {

const platform::PathPolicy& Policy() { return platform::NativePolicy(); }

#if defined(MORVANE_TEST_HOOKS)
std::mutex& HookMutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<bool(std::string_view)>& StepHook() {
  static std::function<bool(std::string_view)> hook;
  return hook;
}
#endif

}  // namespace

base::Status AfterTreeStep([[maybe_unused]] std::string_view step) {
#if defined(MORVANE_TEST_HOOKS)
  std::function<bool(std::string_view)> hook;
  {
    std::lock_guard lock(HookMutex());
    hook = StepHook();
  }
  if (hook && !hook(step)) return platform::kStoppedForTest;
#endif
  return base::Ok();
}

namespace {

// Creates `relative` below `root` (parents 0700, file 0600, exclusively), lets `fill` write it,
// flushes and closes it. The first error wins: fill, then flush, then close.
base::Status WriteTreeFile(const std::string& root, const std::string& relative,
                           const std::function<base::Status(platform::File&)>& fill) {
  std::string path = Policy().Join({root, relative});
  RETURN_IF_ERROR(platform::MkdirAll(Policy().Dir(path), 0700));
  ASSIGN_OR_RETURN(platform::File file, platform::CreateExclusive(path, 0600));
  base::Status filled = fill(file);
  base::Status synced = filled.ok() ? file.Sync() : base::Ok();
  base::Status closed = file.Close();
  if (!filled.ok()) return filled;
  if (!synced.ok()) return synced;
  if (!closed.ok()) return closed;
  return AfterTreeStep("file_written");
}

base::Status CollectDirectories(const std::string& dir, std::vector<std::string>& out) {
  out.push_back(dir);
  ASSIGN_OR_RETURN(auto entries, platform::ReadDir(dir));
  for (const platform::DirEntry& entry : entries) {
    if (entry.type != platform::FileType::kDirectory) continue;
    RETURN_IF_ERROR(CollectDirectories(Policy().Join({dir, entry.name}), out));
  }
  return base::Ok();
}

}  // namespace

base::Status CreateEmptyTree(const std::string& path) {
  RETURN_IF_ERROR(platform::Mkdir(path, 0700));
  return AfterTreeStep("tree_created");
}

base::Status SyncTreeDirectories(const std::string& root) {
  std::vector<std::string> directories;
  RETURN_IF_ERROR(CollectDirectories(root, directories));
  auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), Policy().Separator()); };
  std::stable_sort(directories.begin(), directories.end(),
                   [&](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
  for (const std::string& dir : directories) RETURN_IF_ERROR(platform::SyncDir(dir));
  return AfterTreeStep("tree_synced");
}

base::Status WriteDownloadedTree(const std::string& root, const content::Manifest& manifest,
                                 const DownloadFunc& download) {
  RETURN_IF_ERROR(CreateEmptyTree(root));
  for (const content::File& file : manifest.files()) {
    if (localpublish::IsProtectedPath(file.path, false)) return kErrIntegrity;
    RETURN_IF_ERROR(WriteTreeFile(root, file.path, [&](platform::File& out) { return download(file, out); }));
  }
  RETURN_IF_ERROR(SyncTreeDirectories(root));
  return VerifyExpectedTree(root, manifest);
}

base::Status WriteSnapshotTree(const std::string& root, const localpublish::Snapshot& snapshot) {
  RETURN_IF_ERROR(CreateEmptyTree(root));
  for (const localpublish::SnapshotFile& file : snapshot.files) {
    RETURN_IF_ERROR(WriteTreeFile(root, file.file.path, [&](platform::File& out) { return out.WriteAll(file.content); }));
  }
  RETURN_IF_ERROR(SyncTreeDirectories(root));
  auto scanned = localpublish::Scanner().Scan(root);
  if (!scanned.ok() || !scanned->ignored.empty() || scanned->manifest.hash() != snapshot.manifest.hash() ||
      scanned->manifest.file_count() != snapshot.manifest.file_count() ||
      scanned->manifest.total_bytes() != snapshot.manifest.total_bytes()) {
    return kErrIntegrity;
  }
  return base::Ok();
}

base::Status VerifyExpectedTree(const std::string& root, const content::Manifest& manifest) {
  auto scanned = localpublish::Scanner().Scan(root);
  if (!scanned.ok() || !scanned->ignored.empty() || scanned->manifest.file_count() != manifest.file_count()) {
    return kErrIntegrity;
  }
  const auto& got = scanned->manifest.files();
  const auto& want = manifest.files();
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (got[i].path != want[i].path || got[i].sha256 != want[i].sha256 || got[i].size != want[i].size) {
      return kErrIntegrity;
    }
  }
  auto rebuilt = content::BuildManifest(want);
  if (!rebuilt.ok() || rebuilt->hash() != manifest.hash()) return kErrIntegrity;
  return base::Ok();
}

#if defined(MORVANE_TEST_HOOKS)
void SetTreeStepHookForTest(std::function<bool(std::string_view step)> hook) {
  std::lock_guard lock(HookMutex());
  StepHook() = std::move(hook);
}
#endif

}  // namespace localsync
