// Reading and replacing the sync engine's small metadata files (journal, state, baseline): a
// capped read that refuses a file swapped between its query and its open, and an atomic replace
// through a temporary file `.<name>.<random decimal>.tmp` in the same directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "localsync/errors.h"

namespace localsync {

// The whole content of a regular file (no link, no reparse point) of at most `limit` bytes, read
// through a no-follow handle whose identity and size must match the first query. Every failure
// is kErrStateInvalid.
base::Result<std::string> ReadMetadataFile(const std::string& path, std::uint64_t limit);

// Replaces `name` in `directory` with exactly `bytes` (mode 0600). Errors are returned unchanged;
// on failure the temporary file is gone and the old file untouched. `fault` is asked before each
// step of the write ("write <name>: <step>"); a stop there leaves what a crash would.
base::Status WriteAtomicMetadata(const std::string& directory, std::string_view name, std::string_view bytes,
                                 const FaultHook& fault = {});

// Whether `entry` is a temporary file of WriteAtomicMetadata for `name`.
bool IsMetadataTemporary(std::string_view entry, std::string_view name);

// Removes the temporary files that an interrupted WriteAtomicMetadata of `name` left in
// `directory` (only regular files of exactly that pattern). Callers hold the workspace lock, so no
// writer of theirs can be between creating and moving such a file.
base::Status RemoveStaleMetadataTemporaries(const std::string& directory, std::string_view name);

}  // namespace localsync
