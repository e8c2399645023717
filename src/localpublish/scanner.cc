#include "localpublish/scanner.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <thread>

#include "crypto/hash.h"
#include "domain/errors.h"
#include "localpublish/errors.h"
#include "localpublish/mime_type.h"
#include "localpublish/native_policy.h"
#include "localpublish/protected_path.h"
#include "localpublish/stable_read.h"
#include "localpublish/workspace_identity.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "taskbinding/roots.h"

namespace localpublish {
namespace {

base::Result<std::string> ResolveRoot(std::string_view root) {
  if (root.empty() || !Policy().IsAbsolute(root)) return kErrInvalidRoot;
  auto resolved = taskbinding::NormalizeRoot(root);
  if (!resolved.ok()) return kErrInvalidRoot;
  return std::move(resolved).value();
}

// The entry's own status; a link by listing or by status is never accepted.
base::Result<platform::FileInfo> EntryInfo(const std::string& path, const platform::DirEntry& entry) {
  auto info = platform::Lstat(path);
  if (!info.ok() || entry.type == platform::FileType::kSymlink || platform::IsReparsePoint(*info)) {
    return kErrUnsafeFile;
  }
  return std::move(info).value();
}

// Every entry below a protected directory must be a real directory or a regular file that opens
// without following links as the same file; nothing there is read or counted.
base::Status ValidateProtectedTree(const std::string& dir) {
  auto entries = platform::ReadDir(dir);
  if (!entries.ok()) return UnreadableEntry(dir, entries.error());
  for (const platform::DirEntry& entry : *entries) {
    std::string path = Policy().Join({dir, entry.name});
    ASSIGN_OR_RETURN(platform::FileInfo info, EntryInfo(path, entry));
    if (platform::IsRealDirectory(info)) {
      RETURN_IF_ERROR(ValidateProtectedTree(path));
      continue;
    }
    if (!platform::IsRegular(info)) return kErrUnsafeFile;
    auto file = platform::OpenRegularNoFollow(path);
    if (!file.ok()) return UnreadableEntry(path, file.error());
    auto opened = file->Stat();
    bool closed = file->Close().ok();
    if (!opened.ok() || !closed || !platform::IsRegular(*opened) || !platform::SameFile(info, *opened)) {
      return kErrUnsafeFile;
    }
  }
  return base::Ok();
}

struct Walk {
  Snapshot& snapshot;
  const ScanOptions& options;
  // Off for a walk that only compares statuses: nothing counted or limited.
  bool count = true;
  std::int64_t total = 0;

  base::Status Directory(const std::string& dir, const std::string& relative) {
    auto entries = platform::ReadDir(dir);
    if (!entries.ok()) return UnreadableEntry(dir, entries.error());
    for (const platform::DirEntry& entry : *entries) {
      RETURN_IF_ERROR(Visit(Policy().Join({dir, entry.name}), relative.empty() ? entry.name : relative + "/" + entry.name,
                            entry));
    }
    return base::Ok();
  }

  base::Status Visit(const std::string& path, const std::string& relative, const platform::DirEntry& entry) {
    ASSIGN_OR_RETURN(platform::FileInfo info, EntryInfo(path, entry));
    bool directory = platform::IsRealDirectory(info);
    if (IsProtectedPath(relative, directory)) {
      if (directory) {
        if (count) RETURN_IF_ERROR(ValidateProtectedTree(path));
        snapshot.ignored.push_back(relative + "/");
        return base::Ok();
      }
      if (!platform::IsRegular(info)) return kErrUnsafeFile;
      snapshot.ignored.push_back(relative);
      return base::Ok();
    }
    if (directory) return Directory(path, relative);
    if (!platform::IsRegular(info)) return kErrUnsafeFile;
    return File(path, relative, info);
  }

  base::Status File(const std::string& path, const std::string& relative, const platform::FileInfo& info) {
    ASSIGN_OR_RETURN(std::string canonical, content::CanonicalPath(relative));
    auto size = static_cast<std::int64_t>(info.size);
    if (count) {
      if (size > options.max_file_bytes || total + size > options.max_total_bytes) return domain::kErrQuotaExceeded;
      total += size;
    }
    std::string mime(count ? MimeType(canonical) : "");
    snapshot.files.push_back({content::File{std::move(canonical), "", size, std::move(mime)}, "", info, path});
    if (count && snapshot.files.size() > static_cast<std::size_t>(content::kMaxManifestFiles)) {
      return domain::kErrQuotaExceeded;
    }
    return base::Ok();
  }
};

// Below this many bytes in all, starting threads costs more than it saves.
constexpr std::int64_t kParallelReadBytes = 4 * 1024 * 1024;
constexpr unsigned kMaxReadWorkers = 8;
// Each worker's buffer when the bytes are only hashed: reused for every file it reads, and below
// the size the allocator hands back to the system at once. A folder of small files gets a buffer
// one byte larger than its largest file instead, each file read in one call: filling and mapping
// a quarter of a megabyte for every scan of a few small files was much of a small scan's cost.
// A file that grew since the walk is still read to its end, a buffer at a time.
constexpr std::size_t kDigestBufferBytes = 256 * 1024;

// Reads and hashes every file the walk found; `keep` keeps each file's bytes in the snapshot,
// otherwise they pass through a buffer of each worker's own. Reading and hashing are most of a
// scan's time, so a large workspace is read on as many threads as the machine has cores (each
// file by one thread, all joined here). The failure of the first file in walk order that fails is
// the answer, as a walk that read each file in turn would give.
base::Status ReadFiles(Walk& walk, bool keep) {
  std::vector<SnapshotFile>& files = walk.snapshot.files;
  const ScanOptions& options = walk.options;
  const auto max_bytes = static_cast<std::uint64_t>(options.max_file_bytes);
  std::vector<std::optional<base::Error>> failures(files.size());
  std::atomic<std::size_t> next{0};
  // Files after the first that failed need not be read; those before it still must be.
  std::atomic<std::size_t> first_failed{files.size()};
  std::uint64_t largest = 0;
  for (const SnapshotFile& file : files) largest = std::max(largest, file.status.size);
  const auto buffer_bytes =
      static_cast<std::size_t>(keep ? 0 : std::min<std::uint64_t>(kDigestBufferBytes, largest + 1));
  auto work = [&] {
    std::vector<char> buffer(buffer_bytes);
    for (std::size_t i = next++; i < first_failed; i = next++) {
      SnapshotFile& file = files[i];
      const std::string& path = file.path;
      if (options.before_open) options.before_open(path);
      if (keep) {
        auto bytes = StableRead(path, file.status, max_bytes);
        if (bytes.ok()) {
          file.content = std::move(bytes).value();
          file.file.sha256 = crypto::Sha256Hex(file.content);
          continue;
        }
        failures[i] = bytes.error();
      } else {
        auto digest = StableDigest(path, file.status, max_bytes, buffer);
        if (digest.ok()) {
          file.file.sha256 = std::move(digest).value();
          continue;
        }
        failures[i] = digest.error();
      }
      for (std::size_t seen = first_failed; i < seen && !first_failed.compare_exchange_weak(seen, i);) {
      }
    }
  };
  // A test's hook that changes the folder between the walk and a read sees the reads in turn.
  unsigned workers = walk.total < kParallelReadBytes || options.before_open
                         ? 1
                         : std::min(std::thread::hardware_concurrency(), kMaxReadWorkers);
  workers = static_cast<unsigned>(std::min<std::size_t>(workers, files.size()));
  {
    std::vector<std::jthread> helpers;
    for (unsigned i = 1; i < workers; ++i) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // no more threads to be had: the ones started and this one share the rest
      }
    }
    work();
  }
  for (std::optional<base::Error>& failure : failures) {
    if (failure) return std::move(*failure);
  }
  return base::Ok();
}

base::Result<Snapshot> ScanFolder(std::string_view root, const ScanOptions& options, bool keep) {
  ASSIGN_OR_RETURN(std::string resolved, ResolveRoot(root));
  Snapshot snapshot;
  snapshot.root = resolved;
  snapshot.identity = WorkspaceIdentity(resolved);
  Walk walk{snapshot, options};
  RETURN_IF_ERROR(walk.Directory(resolved, ""));
  RETURN_IF_ERROR(ReadFiles(walk, keep));
  std::sort(snapshot.files.begin(), snapshot.files.end(),
            [](const SnapshotFile& a, const SnapshotFile& b) { return a.file.path < b.file.path; });
  std::vector<content::File> entries;
  entries.reserve(snapshot.files.size());
  for (const SnapshotFile& f : snapshot.files) entries.push_back(f.file);
  ASSIGN_OR_RETURN(snapshot.manifest, content::BuildManifest(entries));
  std::sort(snapshot.ignored.begin(), snapshot.ignored.end());
  return snapshot;
}

}  // namespace

base::Result<Snapshot> WorkspaceScanner::ScanDigests(std::string_view root) const {
  ASSIGN_OR_RETURN(Snapshot snapshot, Scan(root));
  DropContents(snapshot);
  return snapshot;
}

base::Result<ScannedFileReader> WorkspaceScanner::Reopen(const SnapshotFile& file) const {
  ASSIGN_OR_RETURN(StableReader reader, StableReader::Open(file.path, file.status));
  return ScannedFileReader(std::move(reader), file.file);
}

base::Result<std::size_t> ScannedFileReader::Read(std::span<char> buffer) {
  const std::uint64_t left = size_ - reader_.read();
  if (left > 0) {
    if (buffer.size() > left) buffer = buffer.first(static_cast<std::size_t>(left));
    ASSIGN_OR_RETURN(std::size_t n, reader_.Read(buffer));
    // Shorter than the scan saw it.
    if (n == 0) return kErrFileChanged;
    if (n < left) return n;
  } else if (checked_) {
    return std::size_t{0};
  }
  // The last bytes (or none, of an empty file): handed over only for the file the scan saw.
  ASSIGN_OR_RETURN(std::string digest, reader_.Finish());
  if (digest != sha256_) return kErrFileChanged;
  checked_ = true;
  return static_cast<std::size_t>(left);
}

base::Status ScannedFileReader::Rewind() {
  checked_ = false;
  return reader_.Rewind();
}

base::Status CheckScannedFile(ScannedFileReader& file, std::span<char> buffer) {
  for (;;) {
    ASSIGN_OR_RETURN(std::size_t n, file.Read(buffer));
    if (n == 0) return base::Ok();
  }
}

base::Result<Snapshot> Scanner::Scan(std::string_view root) const { return ScanFolder(root, options_, true); }

base::Result<Snapshot> Scanner::ScanDigests(std::string_view root) const { return ScanFolder(root, options_, false); }

void DropContents(Snapshot& snapshot) {
  for (SnapshotFile& file : snapshot.files) std::string().swap(file.content);
}

bool Unchanged(const Snapshot& snapshot) {
  auto resolved = ResolveRoot(snapshot.root);
  if (!resolved.ok() || *resolved != snapshot.root || WorkspaceIdentity(*resolved) != snapshot.identity) return false;
  Snapshot now;
  const ScanOptions options;
  Walk walk{now, options, false};
  if (!walk.Directory(*resolved, "").ok() || now.files.size() != snapshot.files.size()) return false;
  std::sort(now.files.begin(), now.files.end(),
            [](const SnapshotFile& a, const SnapshotFile& b) { return a.file.path < b.file.path; });
  std::sort(now.ignored.begin(), now.ignored.end());
  if (now.ignored != snapshot.ignored) return false;
  for (std::size_t i = 0; i < now.files.size(); ++i) {
    const SnapshotFile& then = snapshot.files[i];
    if (now.files[i].file.path != then.file.path || !platform::SameFileState(now.files[i].status, then.status)) {
      return false;
    }
  }
  return true;
}

}  // namespace localpublish
