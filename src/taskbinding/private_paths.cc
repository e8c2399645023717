// Private directories and files of the task binding store.
#include "taskbinding/private_paths.h"

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/file_info.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "taskbinding/errors.h"

namespace taskbinding {
namespace {

// Guards the store's directories and files by looking at the entry itself with Lstat, so a link is
// judged as a link and not as what it leads to. Absence is an ordinary answer for inspectDirectory
// and checkRegularTarget, while an entry of the wrong kind or a failed look is kErrUnsafePath.
constexpr platform::Mode kPrivateDirectoryMode = 0700;
constexpr platform::Mode kPrivateFileMode = 0600;

bool UsableAbsolute(const std::string& path) { return !path.empty() && platform::NativePolicy().IsAbsolute(path); }

}  // namespace

base::Status ensurePrivateDirectory(const std::string& path) {
  if (!UsableAbsolute(path)) return kErrUnsafePath;
  if (auto made = platform::MkdirAll(path, kPrivateDirectoryMode); !made.ok()) {
    return base::Error::Tagged(kErrUnsafePath,
                               std::string(kErrUnsafePath.text) + ": create directory: " + made.error().message());
  }
  // Looks again after creation, so a link to a directory is refused even if MkdirAll was content
  // with it. Only the last element is examined; callers check each level themselves.
  auto info = platform::Lstat(path);
  if (!info.ok() || !platform::IsRealDirectory(*info)) return kErrUnsafePath;
  return base::Ok();
}

base::Result<bool> inspectDirectory(const std::string& path) {
  if (!UsableAbsolute(path)) return kErrUnsafePath;
  auto info = platform::Lstat(path);
  if (!info.ok()) {
    if (info.error().Is(platform::kNotExist)) return false;
    return kErrUnsafePath;
  }
  if (!platform::IsRealDirectory(*info)) return kErrUnsafePath;
  return true;
}

base::Status checkRegularTarget(const std::string& path) {
  auto info = platform::Lstat(path);
  if (!info.ok()) {
    if (info.error().Is(platform::kNotExist)) return base::Ok();
    return kErrUnsafePath;
  }
  if (!platform::IsRegular(*info)) return kErrUnsafePath;
  return base::Ok();
}

base::Status writeAtomicFile(const std::string& directory, const std::string& name, std::string_view bytes) {
  // Comes before the write, so a link or directory under this name is left as it is.
  RETURN_IF_ERROR(checkRegularTarget(platform::NativePolicy().Join({directory, name})));
  platform::AtomicWriteOptions options;
  options.mode = kPrivateFileMode;
  return platform::WriteFileAtomic(directory, name, bytes, options);
}

}  // namespace taskbinding
