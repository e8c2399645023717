// Reading and replacing the sync engine's small metadata files (journal, state, baseline): a
// capped read that refuses a file swapped between its query and its open, and an atomic replace
// through a temporary file `.<name>.<random decimal>.tmp` in the same directory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace localsync {

// The whole content of a regular file (no link, no reparse point) of at most `limit` bytes, read
// through a no-follow handle whose identity and size must match the first query. Every failure
// is kErrStateInvalid.
base::Result<std::string> ReadMetadataFile(const std::string& path, std::uint64_t limit);

// Replaces `name` in `directory` with exactly `bytes` (mode 0600). Errors are returned unchanged;
// on failure the temporary file is gone and the old file untouched.
base::Status WriteAtomicMetadata(const std::string& directory, std::string_view name, std::string_view bytes);

// Whether `entry` is a temporary file of WriteAtomicMetadata for `name`.
bool IsMetadataTemporary(std::string_view entry, std::string_view name);

// Removes the temporary files that an interrupted WriteAtomicMetadata of `name` left in
// `directory` (only regular files of exactly that pattern). Callers hold the workspace lock, so no
// writer of theirs can be between creating and moving such a file.
base::Status RemoveStaleMetadataTemporaries(const std::string& directory, std::string_view name);

#if defined(MORVANE_TEST_HOOKS)
// Tests only: called before each step of every atomic metadata write with the step's name;
// answering false stops the write there as a crash would. An empty function removes the hook.
void SetMetadataWriteHookForTest(std::function<bool(std::string_view step)> hook);
#endif

}  // namespace localsync
