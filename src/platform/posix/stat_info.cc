// stat records as FileInfo.
#include "platform/posix/stat_info.h"

namespace platform::posix {
namespace {

// A link is seen as one only if the record came from lstat or an equivalent; stat follows links.
// Pipes, sockets and devices fall to kOther.
FileType TypeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  return FileType::kOther;
}

}  // namespace

FileInfo FromStat(const struct stat& st) {
  FileInfo info;
  info.type = TypeOf(st.st_mode);
  info.reparse_point = info.type == FileType::kSymlink;
  info.size = static_cast<std::uint64_t>(st.st_size);
  // Drops the file type bits and keeps setuid, setgid and sticky: 0100644 becomes 0644.
  info.mode = static_cast<Mode>(st.st_mode & 07777);
  info.uid = st.st_uid;
  info.link_count = st.st_nlink;
  // Inode numbers are unique only within one device, hence the pair.
  info.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  info.mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
  return info;
}

}  // namespace platform::posix
