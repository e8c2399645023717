// Opening the store of managed source sets and staging new sets.
#include <algorithm>
#include <chrono>

#include "crypto/hash.h"
#include "domain/errors.h"
#include "encoding/base64.h"
#include "localpublish/errors.h"
#include "localpublish/managed_access.h"
#include "localpublish/managed_metadata.h"
#include "localpublish/managed_source_set.h"
#include "localpublish/mime_type.h"
#include "localpublish/native_policy.h"
#include "localpublish/protected_path.h"
#include "localpublish/stable_read.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/fs.h"

namespace localpublish {
namespace {

// The title of a file name: without its extension, trimmed; "." and "\" give nothing.
std::string TitleOf(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  std::size_t start = name.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  std::string title(name.substr(start, name.find_last_not_of(kSpace) - start + 1));
  return title == "." || title == "\\" ? std::string() : title;
}

bool IsHtml(std::string_view path) {
  std::string lower = LowerUnicode(path);
  auto ends = [&](std::string_view ext) {
    return lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0;
  };
  return ends(".html") || ends(".htm");
}

std::string Slashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Creates the base and its missing parents owner-only; the first existing ancestor must be a
// real directory.
base::Status EnsureBase(const std::string& base) {
  std::vector<std::string> missing;
  std::string path = base;
  while (true) {
    auto info = platform::Lstat(path);
    if (info.ok()) {
      if (!platform::IsRealDirectory(*info)) return kErrInvalidManagedFile;
      break;
    }
    if (!info.error().Is(platform::kNotExist) || Policy().IsVolumeRoot(path)) return kErrInvalidManagedFile;
    missing.push_back(path);
    path = Policy().Dir(path);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!platform::Mkdir(*it, 0700).ok()) return kErrInvalidManagedFile;
  }
  if (!SecureManagedPrivateDirectory(base).ok() || !ValidManagedPrivateDirectory(base)) return kErrInvalidManagedFile;
  return base::Ok();
}

// The source as it is reached: its folders resolved through any link and every name spelled as
// its folder stores it, its own name not a link. The rules judge this path, so a link cannot
// dress a protected or credential file up as an innocent one.
base::Result<std::string> ResolveSource(const std::string& path) {
  auto own = platform::Lstat(path);
  if (!own.ok() || platform::IsReparsePoint(*own)) return kErrInvalidManagedFile;
  auto resolved = platform::RealPath(path);
  if (!resolved.ok()) return kErrInvalidManagedFile;
  if (IsProtectedPath(*resolved, false) || IsCredentialSource(*resolved)) return kErrInvalidManagedFile;
  return std::move(resolved).value();
}

// Reads one loose source: a regular file with one name only (another name could lie anywhere,
// under any rule), no link, within the size limit, read stably; when it was vouched for, still
// the entry and the content that was vouched for.
base::Result<std::string> ReadSource(const std::string& path, const ManagedSourceExpectation* expected,
                                     std::int64_t max_bytes) {
  auto info = platform::Lstat(path);
  if (!info.ok() || !platform::IsRegular(*info) || info->link_count > 1 ||
      info->size > static_cast<std::uint64_t>(max_bytes)) {
    return kErrInvalidManagedFile;
  }
  auto bytes = StableRead(path, *info, static_cast<std::uint64_t>(max_bytes));
  if (!bytes.ok() && !bytes.error().Is(kErrFileChanged)) return kErrInvalidManagedFile;
  if (bytes.ok() && expected &&
      (info->identity != expected->identity || bytes->size() != expected->size ||
       crypto::Sha256Hex(*bytes) != expected->sha256)) {
    return kErrFileChanged;
  }
  return bytes;
}

// Creates the folders between `root` and `dir` owner-only.
base::Status CreateParents(const std::string& root, const std::string& relative_dir) {
  std::string path = root;
  std::size_t start = 0;
  while (start <= relative_dir.size()) {
    std::size_t end = relative_dir.find('/', start);
    std::string element = relative_dir.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (element == "..") return kErrInvalidManagedFile;
    if (!element.empty() && element != ".") {
      path = Policy().Join({path, element});
      auto made = platform::Mkdir(path, 0700);
      if (!made.ok() && !made.error().Is(platform::kExist)) return kErrInvalidManagedFile;
      if (!SecureManagedPrivateDirectory(path).ok() || !ValidManagedPrivateDirectory(path)) {
        return kErrInvalidManagedFile;
      }
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return base::Ok();
}

struct Plan {
  std::vector<ManagedFile> files;  // publish paths canonical
  std::string entry_path;
  std::string title;
};

// Plans a staging: the publish path of every file, the entry path and the default title.
base::Result<Plan> MakePlan(std::span<const ManagedFile> given, std::string_view entry_path) {
  Plan plan{std::vector<ManagedFile>(given.begin(), given.end()), std::string(entry_path), ""};
  // A file under a protected name or folder is refused whatever name it would be published as, and
  // a file takes the name its folder stores, whatever letter case the caller wrote.
  for (ManagedFile& f : plan.files) {
    if (f.source_path.empty() || !Policy().IsAbsolute(f.source_path)) return kErrInvalidManagedFile;
    ASSIGN_OR_RETURN(f.source_path, ResolveSource(Policy().Clean(f.source_path)));
  }
  if (plan.files.size() == 1) {
    std::string base_name = Policy().Base(plan.files[0].source_path);
    plan.title = TitleOf(base_name);
    if (IsHtml(base_name)) plan.files[0].publish_path = plan.entry_path = "index.html";
  }
  std::vector<std::string> folded;
  for (ManagedFile& f : plan.files) {
    if (f.publish_path.empty()) f.publish_path = Policy().Base(f.source_path);
    auto canonical = content::CanonicalPath(Slashes(f.publish_path));
    if (!canonical.ok() || IsProtectedPath(*canonical, false)) return kErrInvalidManagedFile;
    f.publish_path = *canonical;
    std::string lower = LowerUnicode(*canonical);
    if (std::find(folded.begin(), folded.end(), lower) != folded.end()) return kErrInvalidManagedFile;
    folded.push_back(lower);
  }
  if (plan.files.size() == 1 && plan.entry_path.empty()) plan.entry_path = plan.files[0].publish_path;
  auto entry = content::CanonicalPath(Slashes(plan.entry_path));
  if (!entry.ok() || std::find(folded.begin(), folded.end(), LowerUnicode(*entry)) == folded.end()) {
    return kErrInvalidManagedFile;
  }
  plan.entry_path = *entry;
  if (plan.title.empty()) plan.title = TitleOf(Policy().Base(plan.entry_path));
  if (plan.title.empty()) plan.title = "Voraveva";
  return plan;
}

// Removes a half-made set folder unless released.
class SetFolderGuard {
 public:
  explicit SetFolderGuard(std::string path) : path_(std::move(path)) {}
  SetFolderGuard(const SetFolderGuard&) = delete;
  SetFolderGuard& operator=(const SetFolderGuard&) = delete;
  ~SetFolderGuard() {
    if (!path_.empty()) base::ConsumeError(platform::RemoveAll(path_));
  }
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

bool ValidSourceSetID(std::string_view id) {
  if (id.size() != 27 || id.substr(0, 3) != "pf_") return false;
  return std::all_of(id.begin() + 3, id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

timestamp::Timestamp ManagedFileStager::Now() const { return timestamp::Timestamp::FromSystem(clock_.Now()).InUTC(); }

base::Result<std::unique_ptr<ManagedFileStager>> NewManagedFileStager(std::string_view base, const base::Clock& clock,
                                                                      crypto::RandomSource& random,
                                                                      ManagedStagerLimits limits) {
  if (base.empty() || !Policy().IsAbsolute(base)) return kErrInvalidManagedFile;
  std::string cleaned = Policy().Clean(base);
  RETURN_IF_ERROR(EnsureBase(cleaned));
  auto stager = std::make_unique<ManagedFileStager>(cleaned, clock, random, limits);
  RETURN_IF_ERROR(stager->Cleanup());
  return stager;
}

base::Result<ManagedSourceSet> ManagedFileStager::StageFiles(std::span<const ManagedFile> files,
                                                             std::string_view entry_path,
                                                             const ManagedSourceSetBinding& binding,
                                                             std::span<const ManagedSourceExpectation> pinned) {
  if (files.empty() || files.size() > static_cast<std::size_t>(content::kMaxManifestFiles) ||
      (!pinned.empty() && pinned.size() != files.size())) {
    return kErrInvalidManagedFile;
  }
  RETURN_IF_ERROR(Cleanup());
  auto existing = platform::ReadDir(base_);
  if (!existing.ok() || existing->size() >= limits_.max_sets) return kErrInvalidManagedFile;
  ASSIGN_OR_RETURN(Plan plan, MakePlan(files, entry_path));

  auto random = crypto::RandomBytes(random_, 18);
  if (!random.ok()) return kErrInvalidManagedFile;
  std::string id = "pf_" + encoding::Base64Encode(*random, encoding::Base64Variant::kURLSafeUnpadded);
  std::string set_dir = Policy().Join({base_, id});
  if (!platform::Mkdir(set_dir, 0700).ok()) return kErrInvalidManagedFile;
  SetFolderGuard guard(set_dir);
  std::string root = Policy().Join({set_dir, "root"});
  if (!SecureManagedPrivateDirectory(set_dir).ok() || !platform::Mkdir(root, 0700).ok() ||
      !SecureManagedPrivateDirectory(root).ok()) {
    return kErrInvalidManagedFile;
  }

  std::vector<content::File> entries;
  std::int64_t total = 0;
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    const ManagedFile& f = plan.files[i];
    ASSIGN_OR_RETURN(std::string bytes,
                     ReadSource(f.source_path, pinned.empty() ? nullptr : &pinned[i], limits_.max_file_bytes));
    auto size = static_cast<std::int64_t>(bytes.size());
    if (total + size > limits_.max_total_bytes) return domain::kErrQuotaExceeded;
    std::string destination = Policy().Join({root, f.publish_path});
    std::size_t slash = f.publish_path.rfind('/');
    RETURN_IF_ERROR(CreateParents(root, slash == std::string::npos ? "" : f.publish_path.substr(0, slash)));
    auto out = platform::CreateExclusive(destination, 0600);
    if (!out.ok()) return kErrInvalidManagedFile;
    bool written = out->WriteAll(bytes).ok() && out->Sync().ok();
    if (!out->Close().ok() || !written || !SecureManagedPrivateFile(destination).ok()) return kErrInvalidManagedFile;
    auto copy = PrivateRead(destination, bytes.size());
    if (!copy.ok() || *copy != bytes) return kErrFileChanged;
    entries.push_back({f.publish_path, crypto::Sha256Hex(bytes), size, std::string(MimeType(f.publish_path))});
    total += size;
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  ASSIGN_OR_RETURN(content::Manifest manifest, content::BuildManifest(entries));
  SourceSetMetadata metadata{std::string(kSourceSetSchema), id, binding.host, binding.workspace_identity,
                             plan.entry_path, plan.title, manifest.hash(), manifest.files(), Now(), {}, std::nullopt};
  metadata.expires_at = metadata.created_at.Add(std::chrono::hours(24));
  RETURN_IF_ERROR(WriteSourceSetMetadata(set_dir, metadata));
  ASSIGN_OR_RETURN(ManagedSourceSet set, LoadRetained(id, binding));
  guard.Release();
  return set;
}

}  // namespace localpublish
