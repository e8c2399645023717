// The workspace scanner: the only way the program reads a workspace's contents. A scan gives the
// publishable files with their bytes (or, for a scan that only compares or records, their digests
// alone) and canonical manifest, and lists the protected entries it left out. Links, reparse points
// and special files anywhere (also inside protected folders) refuse the whole workspace; a file
// that changes while it is read is reported as such. A snapshot kept past its use keeps only its
// record (DropContents), and whether the folder still holds what a snapshot saw is told by the
// files' status alone (Unchanged), without reading them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "content/content.h"
#include "localpublish/stable_read.h"
#include "platform/file_info.h"

namespace localpublish {

struct SnapshotFile {
  content::File file;
  std::string content;        // empty once the snapshot's contents were dropped
  platform::FileInfo status{};  // the file as the walk found it, unchanged while it was read
  // Absolute, as the walk found it: the canonical path may spell it otherwise.
  std::string path;
};

struct Snapshot {
  std::string root;      // absolute, cleaned, every link along it resolved
  std::string identity;  // WorkspaceIdentity of root
  content::Manifest manifest;
  std::vector<SnapshotFile> files;   // sorted by canonical path
  std::vector<std::string> ignored;  // protected entries as found on disk, directories with "/"
};

struct ScanOptions {
  // Called with a file's absolute path after the walk queried it and before it is opened, so a
  // test can change the file in between. The program never sets it.
  std::function<void(const std::string& path)> before_open;
  // The per-file and whole-workspace byte limits. The program keeps the content limits; tests set
  // smaller ones to reach the same checks without reading and hashing a hundred mebibytes.
  std::int64_t max_file_bytes = content::kMaxBlobBytes;
  std::int64_t max_total_bytes = content::kMaxManifestBytes;
};

// A file of a snapshot read again piece by piece into the caller's buffers, as it is sent or
// copied, for a snapshot that kept no bytes: it must still be the entry the scan saw, unchanged,
// with the bytes the scan hashed. The last of its bytes are given only once all of it was read and
// found so, so a caller that passes each piece on never passes on the whole of a file that
// changed. Not synchronised: one owner at a time.
class ScannedFileReader {
 public:
  ScannedFileReader(StableReader reader, const content::File& scanned)
      : reader_(std::move(reader)), size_(static_cast<std::uint64_t>(scanned.size)), sha256_(scanned.sha256) {}

  std::uint64_t size() const { return size_; }
  // The next bytes into `buffer`; 0 once all `size()` bytes were given. kErrFileChanged when the
  // file is not what the scan saw; kErrUnsafeFile (with kErrFileInUse when another program holds
  // it) when it cannot be read now.
  base::Result<std::size_t> Read(std::span<char> buffer);
  // Reads again from the first byte.
  base::Status Rewind();

 private:
  StableReader reader_;
  std::uint64_t size_;
  std::string sha256_;
  bool checked_ = false;  // all of it was read and found as the scan saw it
};

// Reads the whole file through `buffer`, passing nothing on: whether it is still what the scan saw.
base::Status CheckScannedFile(ScannedFileReader& file, std::span<char> buffer);

// What turns a root into a Snapshot, for the callers that take a scanner from their
// configuration (tests hand in one that changes the folder between two scans).
class WorkspaceScanner {
 public:
  virtual ~WorkspaceScanner() = default;
  virtual base::Result<Snapshot> Scan(std::string_view root) const = 0;
  // The same scan for a caller that only compares or records what the folder holds: no file's
  // bytes are kept (each `content` is empty), so it takes little memory however large the
  // folder. Unless a scanner does better, a full scan whose contents are then dropped.
  virtual base::Result<Snapshot> ScanDigests(std::string_view root) const;
  // Opens a file of a snapshot this scanner made, to be read again (ScannedFileReader):
  // kErrUnsafeFile (with kErrFileInUse when another program holds it) or kErrFileChanged when it
  // cannot be the file the scan saw. Unless a scanner does otherwise, the file where the walk
  // found it.
  virtual base::Result<ScannedFileReader> Reopen(const SnapshotFile& file) const;
};

// Keeps no state; one scanner may serve any number of scans at once.
class Scanner final : public WorkspaceScanner {
 public:
  Scanner() = default;
  explicit Scanner(ScanOptions options) : options_(std::move(options)) {}

  // Failures: kErrInvalidRoot, kErrUnsafeFile, kErrFileChanged, domain::kErrQuotaExceeded,
  // domain::kErrInvalidPath, or another manifest error.
  base::Result<Snapshot> Scan(std::string_view root) const override;
  // Each file hashed as it is read, through a buffer reused from file to file.
  base::Result<Snapshot> ScanDigests(std::string_view root) const override;

 private:
  ScanOptions options_;
};

// Lets go of the files' bytes and keeps the rest: root, identity, manifest, each file's status and
// the ignored entries. The memory goes back to the allocator at once.
void DropContents(Snapshot& snapshot);

// Whether a walk of the snapshot's root by the scanner's rules finds exactly its files, each the
// same entry with the same kind, mode, size and last write, and the same protected entries. No
// file is opened, so an edit that keeps all of these passes: callers that must be sure scan again.
// Any failure of the walk (an unsafe entry included) answers false.
bool Unchanged(const Snapshot& snapshot);

}  // namespace localpublish
