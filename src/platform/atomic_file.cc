// Atomic replacement, written once over the platform's primitives for every system.
#include "platform/atomic_file.h"

#include <algorithm>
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

base::Status MoveNoReplace(const std::string& source, const std::string& destination) {
  RETURN_IF_ERROR(RenameNoReplace(source, destination));
  return SyncDir(NativePolicy().Dir(destination));
}

namespace {

std::string TempPattern(std::string_view name) { return "." + std::string(name) + ".*.tmp"; }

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
  ASSIGN_OR_RETURN(TempFile temp, CreateTemp(directory, TempPattern(name), options.mode));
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

bool IsAtomicTempName(std::string_view file_name, std::string_view name) {
  const std::string pattern = TempPattern(name);
  const std::size_t star = pattern.find('*');
  std::string_view prefix = std::string_view(pattern).substr(0, star);
  std::string_view suffix = std::string_view(pattern).substr(star + 1);
  if (file_name.size() <= prefix.size() + suffix.size() || !file_name.starts_with(prefix) ||
      !file_name.ends_with(suffix)) {
    return false;
  }
  std::string_view random = file_name.substr(prefix.size(), file_name.size() - prefix.size() - suffix.size());
  return std::all_of(random.begin(), random.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace platform
