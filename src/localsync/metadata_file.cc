#include "localsync/metadata_file.h"

#include <optional>

#include "localsync/errors.h"
#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/path_policy.h"

namespace localsync {

base::Result<std::string> ReadMetadataFile(const std::string& path, std::uint64_t limit) {
  auto bytes = platform::ReadStableFile(path, limit);
  if (!bytes.ok()) return kErrStateInvalid;
  return std::move(bytes).value();
}

base::Status WriteAtomicMetadata(const std::string& directory, std::string_view name, std::string_view bytes,
                                 [[maybe_unused]] const FaultHook& fault) {
  platform::AtomicWriteOptions options;
  options.mode = 0600;
#if defined(MORVANE_TEST_HOOKS)
  std::optional<base::Error> stopped;
  if (fault) {
    options.continue_before = [&](std::string_view step) {
      base::Status answer = fault("write " + std::string(name) + ": " + std::string(step));
      if (!answer.ok()) stopped = answer.error();
      return answer.ok();
    };
  }
  base::Status written = platform::WriteFileAtomic(directory, std::string(name), bytes, options);
  if (stopped) return *stopped;
  return written;
#else
  return platform::WriteFileAtomic(directory, std::string(name), bytes, options);
#endif
}

bool IsMetadataTemporary(std::string_view entry, std::string_view name) {
  std::string prefix = "." + std::string(name) + ".";
  constexpr std::string_view kSuffix = ".tmp";
  if (entry.size() <= prefix.size() + kSuffix.size() || entry.substr(0, prefix.size()) != prefix ||
      entry.substr(entry.size() - kSuffix.size()) != kSuffix) {
    return false;
  }
  std::string_view digits = entry.substr(prefix.size(), entry.size() - prefix.size() - kSuffix.size());
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

base::Status RemoveStaleMetadataTemporaries(const std::string& directory, std::string_view name) {
  ASSIGN_OR_RETURN(auto entries, platform::ReadDir(directory));
  for (const platform::DirEntry& entry : entries) {
    if (!IsMetadataTemporary(entry.name, name)) continue;
    std::string path = platform::NativePolicy().Join({directory, entry.name});
    auto info = platform::Lstat(path);
    // Anything but a plain file under that name was not left by this program; leave it to fail.
    if (!info.ok() || !platform::IsRegular(*info)) continue;
    RETURN_IF_ERROR(platform::Remove(path));
  }
  return base::Ok();
}

}  // namespace localsync
