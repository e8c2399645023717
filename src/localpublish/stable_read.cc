#include "localpublish/stable_read.h"

#include "domain/errors.h"
#include "localpublish/errors.h"
#include "platform/error.h"
#include "platform/file.h"

namespace localpublish {

base::Error UnreadableEntry(const std::string& path, const base::Error& failure) {
  if (!failure.Is(platform::kLocked)) return kErrUnsafeFile;
  return base::Error::Join(kErrFileInUse, base::Error::Tagged(kErrUnsafeFile, path));
}

base::Result<std::string> StableRead(const std::string& path, const platform::FileInfo& queried,
                                     std::uint64_t max_bytes) {
  auto file = platform::OpenRegularNoFollow(path);
  if (!file.ok()) return UnreadableEntry(path, file.error());
  auto opened = file->Stat();
  if (!opened.ok() || !platform::IsRegular(*opened) || !platform::SameFileState(queried, *opened)) {
    return kErrFileChanged;
  }
  auto bytes = file->ReadAll(max_bytes);
  if (!bytes.ok()) {
    return bytes.error().Is(platform::kTooLarge) ? base::Error(domain::kErrQuotaExceeded)
                                                 : UnreadableEntry(path, bytes.error());
  }
  auto after = file->Stat();
  if (!after.ok() || !platform::SameFileState(*opened, *after) || after->size != bytes->size()) {
    return kErrFileChanged;
  }
  return std::move(bytes).value();
}

}  // namespace localpublish
