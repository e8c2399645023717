// Atomic replacement, written once over the platform's primitives for every system.
#include "platform/atomic_file.h"

#include <utility>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/path_policy.h"

namespace platform {

base::Status ReplaceFile(const std::string& source, const std::string& destination) {
  RETURN_IF_ERROR(Rename(source, destination));
  return SyncDir(NativePolicy().Dir(destination));
}

namespace {

bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '\0' || NativePolicy().IsSeparator(c)) return false;
  }
  return true;
}

// Removes the temporary file unless the write got far enough to rename it, or a test stopped it
// where a crash would have left it.
class TempGuard {
 public:
  explicit TempGuard(std::string path) : path_(std::move(path)) {}
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  ~TempGuard() {
    // The write already failed with its own error; a temporary left behind is only litter.
    if (!path_.empty()) base::ConsumeError(Remove(path_));
  }
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

bool Continue([[maybe_unused]] const AtomicWriteOptions& options, [[maybe_unused]] std::string_view step) {
#if defined(MORVANE_TEST_HOOKS)
  if (options.continue_before && !options.continue_before(step)) return false;
#endif
  return true;
}

base::Status Verify(const std::string& target, std::string_view bytes) {
  auto read = ReadFileNoFollow(target, bytes.size());
  if (!read.ok() && !read.error().Is(kTooLarge)) return read.error();
  if (!read.ok() || *read != bytes) {
    return base::Error::Tagged(kReadBackMismatch, "verify " + target + ": " + std::string(kReadBackMismatch.text));
  }
  return base::Ok();
}

}  // namespace

base::Status WriteFileAtomic(const std::string& directory, const std::string& name, std::string_view bytes,
                             const AtomicWriteOptions& options) {
  if (!IsPlainName(name)) {
    return base::Error::Tagged(kInvalidArgument, "write " + name + ": " + std::string(kInvalidArgument.text));
  }
  const std::string target = NativePolicy().Join({directory, name});
  const base::Error stopped(kStoppedForTest);
  if (!Continue(options, kAtomicStepCreate)) return stopped;
  ASSIGN_OR_RETURN(TempFile temp, CreateTemp(directory, "." + name + ".*.tmp", options.mode));
  TempGuard guard(temp.path);
  auto step = [&](std::string_view step_name) {
    if (Continue(options, step_name)) return true;
    guard.Release();
    return false;
  };
  if (!step(kAtomicStepWrite)) return stopped;
  RETURN_IF_ERROR(temp.file.WriteAll(bytes));
  if (!step(kAtomicStepSync)) return stopped;
  RETURN_IF_ERROR(temp.file.Sync());
  if (!step(kAtomicStepClose)) return stopped;
  RETURN_IF_ERROR(temp.file.Close());
  if (!step(kAtomicStepRename)) return stopped;
  RETURN_IF_ERROR(Rename(temp.path, target));
  guard.Release();
  if (!step(kAtomicStepSyncDir)) return stopped;
  RETURN_IF_ERROR(SyncDir(directory));
  if (options.verify) {
    if (!step(kAtomicStepVerify)) return stopped;
    RETURN_IF_ERROR(Verify(target, bytes));
  }
  if (!step(kAtomicStepDone)) return stopped;
  return base::Ok();
}

}  // namespace platform
