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
  // Permission bits only (07777). Windows keeps none: there the owner's bits follow the read-only
  // attribute, and the group and other write bits say that the access list lets anybody but the
  // owner and the system change the entry.
  Mode mode = 0;
  // The owner's user id. Windows names owners by SID: there 0 stands for the system or its
  // administrators, 1 for the user the process runs as and 2 for anybody else.
  std::uint32_t uid = 0;
  std::uint64_t link_count = 0;
  FileIdentity identity;
  std::chrono::system_clock::time_point mtime;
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
