#include "localpublish/stable_read.h"

#include "crypto/hash.h"
#include "domain/errors.h"
#include "encoding/hex.h"
#include "localpublish/errors.h"
#include "platform/error.h"
#include "platform/file.h"

namespace localpublish {

base::Error UnreadableEntry(const std::string& path, const base::Error& failure) {
  if (!failure.Is(platform::kLocked)) return kErrUnsafeFile;
  return base::Error::Join(kErrFileInUse, base::Error::Tagged(kErrUnsafeFile, path));
}

namespace {

// Opens `path` as the very entry the walk queried, unchanged since.
base::Result<platform::File> OpenQueried(const std::string& path, const platform::FileInfo& queried,
                                         platform::FileInfo& opened) {
  auto file = platform::OpenRegularNoFollow(path);
  if (!file.ok()) return UnreadableEntry(path, file.error());
  auto status = file->Stat();
  if (!status.ok() || !platform::IsRegular(*status) || !platform::SameFileState(queried, *status)) {
    return kErrFileChanged;
  }
  opened = *status;
  return std::move(file).value();
}

// Whether the file is still as it was opened, and of the size read.
bool UnchangedSinceOpened(platform::File& file, const platform::FileInfo& opened, std::uint64_t read) {
  auto after = file.Stat();
  return after.ok() && platform::SameFileState(opened, *after) && after->size == read;
}

}  // namespace

base::Result<std::string> StableRead(const std::string& path, const platform::FileInfo& queried,
                                     std::uint64_t max_bytes) {
  platform::FileInfo opened;
  ASSIGN_OR_RETURN(platform::File file, OpenQueried(path, queried, opened));
  auto bytes = file.ReadAll(max_bytes);
  if (!bytes.ok()) {
    return bytes.error().Is(platform::kTooLarge) ? base::Error(domain::kErrQuotaExceeded)
                                                 : UnreadableEntry(path, bytes.error());
  }
  if (!UnchangedSinceOpened(file, opened, bytes->size())) return kErrFileChanged;
  return std::move(bytes).value();
}

base::Result<std::string> StableDigest(const std::string& path, const platform::FileInfo& queried,
                                       std::uint64_t max_bytes, std::span<char> buffer) {
  platform::FileInfo opened;
  ASSIGN_OR_RETURN(platform::File file, OpenQueried(path, queried, opened));
  crypto::Sha256Hasher hasher;
  std::uint64_t read = 0;
  for (;;) {
    auto n = file.Read(buffer);
    if (!n.ok()) return UnreadableEntry(path, n.error());
    if (*n == 0) break;
    read += *n;
    if (read > max_bytes) return domain::kErrQuotaExceeded;
    hasher.Update(std::string_view(buffer.data(), *n));
  }
  if (!UnchangedSinceOpened(file, opened, read)) return kErrFileChanged;
  return encoding::HexEncode(hasher.Finish());
}

}  // namespace localpublish
