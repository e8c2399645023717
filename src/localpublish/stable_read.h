// Reading one file of a workspace so that what is hashed is exactly one unchanged version of it:
// the handle must be the entry the walk queried, unchanged before and after the read.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "base/result.h"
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

// The scan's error for a workspace entry at `path` that `failure` kept it from opening or reading:
// kErrUnsafeFile, with kErrFileInUse (naming the path) when another program holds the entry.
base::Error UnreadableEntry(const std::string& path, const base::Error& failure);

}  // namespace localpublish
