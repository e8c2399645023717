// Loading, finding, ending, reviving and cleaning up managed source sets.
#include <chrono>

#include "localpublish/errors.h"
#include "localpublish/managed_access.h"
#include "localpublish/managed_metadata.h"
#include "localpublish/managed_source_set.h"
#include "localpublish/native_policy.h"
#include "localpublish/scanner.h"
#include "platform/fs.h"

namespace localpublish {
namespace {

constexpr auto kRetention = std::chrono::hours(24);
constexpr std::string_view kControlPrefix = ".artifact-txn-";

bool SameOwner(const SourceSetMetadata& m, std::string_view id, const ManagedSourceSetBinding& binding) {
  return m.source_set_id == id && m.host == binding.host && m.workspace_identity == binding.workspace_identity;
}

// An operation's control directory inside the set folder means a publish from it is in flight.
bool InUse(const std::string& set_dir) {
  auto entries = platform::ReadDir(set_dir);
  if (!entries.ok()) return true;
  for (const platform::DirEntry& entry : *entries) {
    if (entry.name.rfind(kControlPrefix, 0) == 0) return true;
  }
  return false;
}

}  // namespace

base::Result<ManagedSourceSet> ManagedFileStager::LoadSet(std::string_view id, const ManagedSourceSetBinding& binding,
                                                          bool expiry) {
  std::string set_dir = Join(base_, id);
  if (!ValidSourceSetID(id) || !ValidManagedPrivateDirectory(set_dir)) return kErrManagedSetMissing;
  auto metadata = ReadSourceSetMetadata(set_dir);
  if (!metadata.ok() || !SameOwner(*metadata, id, binding)) return kErrInvalidManagedFile;
  if (expiry && (Now() >= metadata->expires_at || metadata->terminal_at)) return kErrManagedSetExpired;
  std::string root = Join(set_dir, "root");
  if (!ValidManagedPrivateDirectory(root)) return kErrInvalidManagedFile;
  auto snapshot = Scanner().Scan(root);
  if (!snapshot.ok() || snapshot->manifest.hash() != metadata->manifest_hash ||
      snapshot->manifest.files() != metadata->files) {
    return kErrInvalidManagedFile;
  }
  for (const std::string& ignored : snapshot->ignored) {
    if (ignored != ".artifact/") return kErrInvalidManagedFile;
  }
  ManagedSourceSet set;
  set.source_set_id = std::string(id);
  set.root = root;
  set.entry_path = set.publish_path = metadata->entry_path;
  set.default_title = metadata->default_title;
  set.manifest = snapshot->manifest;
  for (const content::File& f : metadata->files) set.paths.push_back(f.path);
  set.created_at = metadata->created_at;
  set.expires_at = metadata->expires_at;
  set.terminal_at = metadata->terminal_at;
  return set;
}

base::Result<ManagedSourceSet> ManagedFileStager::Load(std::string_view id, const ManagedSourceSetBinding& binding) {
  return LoadSet(id, binding, true);
}

base::Result<ManagedSourceSet> ManagedFileStager::LoadRetained(std::string_view id,
                                                               const ManagedSourceSetBinding& binding) {
  return LoadSet(id, binding, false);
}

base::Result<ManagedSourceSet> ManagedFileStager::FindByManifest(const ManagedSourceSetBinding& binding,
                                                                 std::string_view manifest_hash,
                                                                 std::string_view entry_path) {
  if (manifest_hash.empty() || entry_path.empty()) return kErrManagedSetMissing;
  std::string slashed(entry_path);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  auto entry = content::CanonicalPath(slashed);
  if (!entry.ok()) return kErrManagedSetMissing;
  auto entries = platform::ReadDir(base_);
  if (!entries.ok() || entries->size() > kMaxManagedCleanupEntries) return kErrInvalidManagedFile;
  std::optional<ManagedSourceSet> newest;
  for (const platform::DirEntry& e : *entries) {
    std::string set_dir = Join(base_, e.name);
    if (!ValidSourceSetID(e.name) || !ValidManagedPrivateDirectory(set_dir)) return kErrInvalidManagedFile;
    auto metadata = ReadSourceSetMetadata(set_dir);
    if (!metadata.ok() || metadata->source_set_id != e.name) return kErrInvalidManagedFile;
    if (!SameOwner(*metadata, e.name, binding) || metadata->manifest_hash != manifest_hash ||
        metadata->entry_path != *entry) {
      continue;
    }
    ASSIGN_OR_RETURN(ManagedSourceSet set, LoadRetained(e.name, binding));
    if (!newest || set.created_at > newest->created_at) newest = std::move(set);
  }
  if (!newest) return kErrManagedSetMissing;
  return std::move(*newest);
}

base::Status ManagedFileStager::MarkTerminal(std::string_view id) {
  if (!ValidSourceSetID(id)) return kErrManagedSetMissing;
  std::string set_dir = Join(base_, id);
  auto metadata = ReadSourceSetMetadata(set_dir);
  if (!metadata.ok() || metadata->source_set_id != id) return kErrInvalidManagedFile;
  metadata->terminal_at = Now();
  return WriteSourceSetMetadata(set_dir, *metadata);
}

base::Result<ManagedSourceSet> ManagedFileStager::Reactivate(std::string_view id,
                                                             const ManagedSourceSetBinding& binding) {
  auto set = LoadRetained(id, binding);
  if (!set.ok() || Now() >= set->expires_at || !set->terminal_at) return kErrManagedSetExpired;
  std::string set_dir = Join(base_, id);
  auto metadata = ReadSourceSetMetadata(set_dir);
  if (!metadata.ok() || !SameOwner(*metadata, id, binding)) return kErrInvalidManagedFile;
  metadata->terminal_at.reset();
  RETURN_IF_ERROR(WriteSourceSetMetadata(set_dir, *metadata));
  return Load(id, binding);
}

base::Status ManagedFileStager::Cleanup() {
  if (!ValidManagedPrivateDirectory(base_)) return kErrInvalidManagedFile;
  auto entries = platform::ReadDir(base_);
  if (!entries.ok()) return kErrInvalidManagedFile;
  timestamp::Timestamp now = Now();
  std::size_t looked = 0;
  for (const platform::DirEntry& e : *entries) {
    if (looked++ == kMaxManagedCleanupEntries) break;
    // A stray entry is left alone rather than disabling every later staging.
    if (!ValidSourceSetID(e.name)) continue;
    std::string set_dir = Join(base_, e.name);
    if (InUse(set_dir)) continue;
    auto metadata = ReadSourceSetMetadata(set_dir);
    if (!metadata.ok()) continue;
    timestamp::Timestamp removal = (metadata->terminal_at ? *metadata->terminal_at : metadata->expires_at).Add(kRetention);
    if (now >= removal) base::ConsumeError(platform::RemoveAll(set_dir));
  }
  return base::Ok();
}

}  // namespace localpublish
