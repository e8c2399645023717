// Reading one file of a workspace so that what is hashed is exactly one unchanged version of it:
// the handle must be the entry the walk queried, unchanged before and after the read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "crypto/hash.h"
#include "platform/file.h"
#include "platform/file_info.h"

namespace localpublish {

// `queried` is the walk's no-follow status of `path`. Failures: kErrUnsafeFile (cannot be opened
// without following links, or the read fails; with kErrFileInUse when another program holds it),
// kErrFileChanged (replaced, grown, shrunk or touched), domain::kErrQuotaExceeded (more than
// `max_bytes`, the caller's per-file limit).
base::Result<std::string> StableRead(const std::string& path, const platform::FileInfo& queried,
                                     std::uint64_t max_bytes);

// The same checks as StableRead, the bytes hashed as they are read through `buffer` and not kept:
// the file's SHA-256 (lower-case hex). For a scan that only compares what the folder holds.
base::Result<std::string> StableDigest(const std::string& path, const platform::FileInfo& queried,
                                       std::uint64_t max_bytes, std::span<char> buffer);

// One workspace file read piece by piece into the caller's buffers and hashed on the way, with
// StableRead's checks, for a caller that passes the bytes on instead of keeping them (a copy, an
// upload). Not synchronised: one owner at a time.
class StableReader {
 public:
  // Opens `path` as the very entry the walk queried (`queried`), unchanged since. Failures:
  // kErrUnsafeFile (with kErrFileInUse when another program holds it), kErrFileChanged.
  static base::Result<StableReader> Open(const std::string& path, const platform::FileInfo& queried);

  // The next bytes into `buffer`; 0 at the end of the file. kErrUnsafeFile when the read fails.
  base::Result<std::size_t> Read(std::span<char> buffer);
  // How many bytes were read since the open or the last rewind.
  std::uint64_t read() const { return read_; }
  // The SHA-256 (lower-case hex) of the bytes read, once the file is found unchanged since it was
  // opened and of exactly that size: read whole (kErrFileChanged otherwise).
  base::Result<std::string> Finish();
  // Reads again from the first byte.
  base::Status Rewind();

 private:
  StableReader(std::string path, platform::File file, const platform::FileInfo& opened)
      : path_(std::move(path)), file_(std::move(file)), opened_(opened) {}

  std::string path_;
  platform::File file_;
  platform::FileInfo opened_;
  crypto::Sha256Hasher hasher_;
  std::uint64_t read_ = 0;
};

// The scan's error for a workspace entry at `path` that `failure` kept it from opening or reading:
// kErrUnsafeFile, with kErrFileInUse (naming the path) when another program holds the entry.
base::Error UnreadableEntry(const std::string& path, const base::Error& failure);

}  // namespace localpublish
