// The canonical content manifest of an artifact revision and the canonical form of a relative
// artifact path, so that this program and the service compute byte-identical manifest JSON, and
// therefore the same manifest hash, for the same set of files; and the deletion hash, the
// identity of a confirmed list of deleted paths. Pure functions over values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "domain/errors.h"

namespace content {

inline constexpr int kMaxManifestFiles = 1000;
inline constexpr std::int64_t kMaxBlobBytes = 20 * 1024 * 1024;
inline constexpr std::int64_t kMaxManifestBytes = 100 * 1024 * 1024;
inline constexpr std::size_t kMaxPathBytes = 512;
inline constexpr std::size_t kMaxPathSegments = 20;

// One file of a manifest. JSON keys, in this order: "path", "sha256", "size", "mime_type".
struct File {
  std::string path;       // canonical relative path
  std::string sha256;     // 64 lower-case hexadecimal digits of the file's SHA-256
  std::int64_t size = 0;  // 0 to kMaxBlobBytes
  std::string mime_type;  // 1 to 255 bytes of UTF-8 without control characters

  bool operator==(const File&) const = default;
};

// The canonical manifest of one revision, made only by BuildManifest: its files sorted by path,
// their canonical JSON and its hash agree with one another and never change.
class Manifest {
 public:
  // The manifest of no files: JSON "[]".
  Manifest();

  const std::vector<File>& files() const { return files_; }
  const std::string& json() const { return json_; }
  // Lower-case hexadecimal SHA-256 of json().
  const std::string& hash() const { return hash_; }
  int file_count() const { return static_cast<int>(files_.size()); }
  std::int64_t total_bytes() const { return total_bytes_; }

  bool operator==(const Manifest& other) const { return json_ == other.json_; }

 private:
  friend base::Result<Manifest> BuildManifest(std::span<const File> files);
  std::vector<File> files_;
  std::string json_;
  std::string hash_;
  std::int64_t total_bytes_ = 0;
};

// Whether two files are the same content at the same path: path, digest and size. The MIME type
// is a label the service may give otherwise than this program's table does; it never makes the
// bytes differ.
bool SameContent(const File& a, const File& b);
// Whether two manifests hold the same content: the same paths, each with the same digest and
// size, whatever types they are labelled with. Whether local files differ from a revision is
// asked this way; the manifest hash stays the identity the service confirms.
bool SameContent(const Manifest& a, const Manifest& b);

// The canonical (NFC) form of a relative path, or domain::kErrInvalidPath: at most 512 bytes and
// 20 segments separated by "/"; no empty, ".", ".." segment, none ending in "." or space, none a
// Windows device name, no control character, "\" or ":" anywhere, no leading "/".
base::Result<std::string> CanonicalPath(std::string_view path);

// Whether a path segment names a Windows device: CON, PRN, AUX, NUL, COM1-9 or LPT1-9 (the digits
// one to three also as superscripts) in any letter case before the segment's first ".", whatever
// follows it ("aux.tar.gz" too).
bool WindowsDeviceName(std::string_view segment);

// The manifest of `files` (given in any order; the caller's list is not changed), or
// domain::kErrInvalidPath (a bad path, two paths equal or equal after case folding),
// kErrInvalidMetadata (bad digest, negative size, bad MIME type) or kErrQuotaExceeded (more than
// 1,000 files, a file over 20 MiB, more than 100 MiB in all).
base::Result<Manifest> BuildManifest(std::span<const File> files);

struct DeletionDigest {
  std::string json;  // the canonical paths, sorted by bytes, as a compact JSON array
  std::string hash;  // lower-case hexadecimal SHA-256 of json
};

// The identity of a list of deleted paths, or domain::kErrInvalidPath for a bad path or a path
// given twice (paths differing only in case are distinct here).
base::Result<DeletionDigest> DeletionHash(std::span<const std::string> paths);

}  // namespace content
