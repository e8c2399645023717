// What a status query tells about a file system entry, in a shape both back ends can fill.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

using Mode = std::uint32_t;

enum class FileType { kRegular, kDirectory, kSymlink, kOther };

// The entry itself, independent of its name: volume and file number (device and inode here).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct FileInfo {
  FileType type = FileType::kOther;
  // Set for symbolic links and, on Windows, for every entry carrying a reparse point.
  bool reparse_point = false;
  std::uint64_t size = 0;
  Mode mode = 0;  // permission bits only (07777)
  std::uint32_t uid = 0;
  std::uint64_t link_count = 0;
  FileIdentity identity;
  std::chrono::system_clock::time_point mtime;
  // Where ownership and the right to change an entry live apart from the permission bits
  // (Windows: in its security descriptor), what a status query by path (Lstat, Stat) read of
  // them: the entry belongs to the user the process runs as, and nobody but that user and the
  // system may change it. Both false where the descriptor could not be read. Here uid and mode
  // tell instead, and these stay unset.
  bool owned_by_current_user = false;
  bool changeable_only_by_user_or_system = false;
};

inline bool IsReparsePoint(const FileInfo& info) { return info.reparse_point || info.type == FileType::kSymlink; }
inline bool IsRegular(const FileInfo& info) { return info.type == FileType::kRegular && !IsReparsePoint(info); }
inline bool IsRealDirectory(const FileInfo& info) {
  return info.type == FileType::kDirectory && !IsReparsePoint(info);
}

// Whether two queries saw the same entry.
inline bool SameFile(const FileInfo& a, const FileInfo& b) { return a.identity == b.identity; }

// Whether two queries saw the same entry, unchanged: kind, mode, size and last write agree too.
inline bool SameFileState(const FileInfo& a, const FileInfo& b) {
  return SameFile(a, b) && a.type == b.type && a.reparse_point == b.reparse_point && a.mode == b.mode &&
         a.size == b.size && a.mtime == b.mtime;
}

}  // namespace platform
