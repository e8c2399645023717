// Replacing a file so that a crash at any moment leaves either the old or the new content under
// its name (at worst with a stray temporary file beside it): write a temporary file in the same
// directory, flush it, move it over the target and flush the directory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/file_info.h"

namespace platform {

// Moves `source` over `destination`, replacing it in one step, and flushes the destination's
// directory so that the move itself survives a crash. Both must be in one directory (or at least
// on one volume); callers write the source as a temporary file beside the destination.
base::Status ReplaceFile(const std::string& source, const std::string& destination);
// The same without replacing: kExist when anything is at `destination`.
base::Status MoveNoReplace(const std::string& source, const std::string& destination);

// The steps of WriteFileAtomic, in order.
inline constexpr std::string_view kAtomicStepCreate = "create_temp";
inline constexpr std::string_view kAtomicStepWrite = "write";
inline constexpr std::string_view kAtomicStepSync = "sync";
inline constexpr std::string_view kAtomicStepClose = "close";
inline constexpr std::string_view kAtomicStepRename = "rename";
inline constexpr std::string_view kAtomicStepSyncDir = "sync_dir";
inline constexpr std::string_view kAtomicStepVerify = "verify";
inline constexpr std::string_view kAtomicStepDone = "done";

struct AtomicWriteOptions {
  Mode mode = 0600;
  // Read the target back after the move and compare it with what was written (kReadBackMismatch).
  bool verify = false;
#if defined(MORVANE_TEST_HOOKS)
  // Called before each step with its name (and with kAtomicStepDone at the end); answering false
  // stops the write right there as a crash would, cleaning nothing up. Tests only.
  std::function<bool(std::string_view step)> continue_before;
#endif
};

// Writes `bytes` as the file `name` in `directory` through the temporary file
// ".<name>.<random decimal>.tmp" (created exclusively, never through a link, with exactly
// `options.mode`). On failure the temporary file is removed and the old target is untouched.
base::Status WriteFileAtomic(const std::string& directory, const std::string& name, std::string_view bytes,
                             const AtomicWriteOptions& options = {});

// Whether `file_name` is a temporary file WriteFileAtomic makes for `name` (one an interrupted
// write may leave behind).
bool IsAtomicTempName(std::string_view file_name, std::string_view name);

// The error WriteFileAtomic returns when a test hook stopped it.
inline constexpr base::Sentinel kStoppedForTest{"stopped_for_test", "stopped by a test hook"};

}  // namespace platform
