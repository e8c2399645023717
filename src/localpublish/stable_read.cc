/*
 * Ties the bytes read from a path to the status taken earlier by a walk: the opened handle's
 * status is compared with it before the first read, and with itself after the last. The whole-file
 * read and the piecewise reader share the two helpers that do this. The digest is a loop over the
 * reader: open, read until 0, then finish.
 */
#include "localpublish/stable_read.h"

#include <utility>

#include "domain/errors.h"
#include "encoding/hex.h"
#include "localpublish/errors.h"
#include "platform/error.h"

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
  // The status comes from the handle, not the path, so a file swapped in between the walk and the
  // open is caught here. A failed Stat counts as a change too.
  if (!status.ok() || !platform::IsRegular(*status) || !platform::SameFileState(queried, *status)) {
    return kErrFileChanged;
  }
  opened = *status;
  return std::move(file).value();
}

// Whether the file is still as it was opened, and of the size read.
bool UnchangedSinceOpened(platform::File& file, const platform::FileInfo& opened, std::uint64_t read) {
  auto after = file.Stat();
  // The size comparison catches a read that stopped short: 4096 bytes read of a 5000-byte file
  // fail even when the file never changed.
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
  // Without this second look, a file written to during the read could yield a mix of old and new
  // bytes.
  if (!UnchangedSinceOpened(file, opened, bytes->size())) return kErrFileChanged;
  return std::move(bytes).value();
}

base::Result<std::string> StableDigest(const std::string& path, const platform::FileInfo& queried,
                                       std::uint64_t max_bytes, std::span<char> buffer) {
  ASSIGN_OR_RETURN(StableReader reader, StableReader::Open(path, queried));
  for (;;) {
    ASSIGN_OR_RETURN(std::size_t n, reader.Read(buffer));
    if (n == 0) break;
    // Checked after each piece, so a large file is given up early; exactly `max_bytes` still
    // passes.
    if (reader.read() > max_bytes) return domain::kErrQuotaExceeded;
  }
  return reader.Finish();
}

base::Result<StableReader> StableReader::Open(const std::string& path, const platform::FileInfo& queried) {
  platform::FileInfo opened;
  ASSIGN_OR_RETURN(platform::File file, OpenQueried(path, queried, opened));
  return StableReader(path, std::move(file), opened);
}

base::Result<std::size_t> StableReader::Read(std::span<char> buffer) {
  auto n = file_.Read(buffer);
  if (!n.ok()) return UnreadableEntry(path_, n.error());
  read_ += *n;
  // Only the first `*n` bytes are hashed, as the rest of the buffer may hold an earlier piece.
  hasher_.Update(std::string_view(buffer.data(), *n));
  return *n;
}

base::Result<std::string> StableReader::Finish() {
  if (!UnchangedSinceOpened(file_, opened_, read_)) return kErrFileChanged;
  return encoding::HexEncode(hasher_.Finish());
}

base::Status StableReader::Rewind() {
  if (auto rewound = file_.Seek(0); !rewound.ok()) return UnreadableEntry(path_, rewound.error());
  // Hash and count restart with the offset: otherwise a second pass over 10 bytes would count 20
  // and Finish would report a change. `opened_` stays, so changes since the open still show.
  hasher_ = crypto::Sha256Hasher();
  read_ = 0;
  return base::Ok();
}

}  // namespace localpublish
