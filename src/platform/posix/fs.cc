// The POSIX side of the path-based entry operations.
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/posix/dir_entries.h"
#include "platform/posix/path_check.h"
#include "platform/posix/stat_info.h"
#include "platform/posix/system_error.h"

namespace platform {

using posix::CheckPath;
using posix::ErrnoError;
using posix::PathError;
using posix::RetryOnEintr;

namespace {

base::Result<FileInfo> StatWith(const char* operation, const std::string& path, int flags) {
  RETURN_IF_ERROR(CheckPath(operation, path));
  struct stat st {};
  if (::fstatat(AT_FDCWD, path.c_str(), &st, flags) != 0) return ErrnoError(operation, path, errno);
  return posix::FromStat(st);
}

// The parent of a path, lexically: "/a/b" gives "/a", "/a" gives "/", "a" gives ".".
std::string ParentOf(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return trimmed.substr(0, slash);
}

}  // namespace

base::Result<FileInfo> Lstat(const std::string& path) { return StatWith("lstat", path, AT_SYMLINK_NOFOLLOW); }

base::Result<FileInfo> Stat(const std::string& path) { return StatWith("stat", path, 0); }

base::Result<bool> IsMountRoot(const std::string& path) {
  ASSIGN_OR_RETURN(FileInfo self, Lstat(path));
  if (!IsRealDirectory(self)) return false;
  ASSIGN_OR_RETURN(FileInfo parent, Lstat(path + "/.."));
  // The file system root is its own parent.
  return self.identity.device != parent.identity.device || self.identity == parent.identity;
}

namespace {

base::Result<int> OpenDirectoryNoFollow(const std::string& path) {
  RETURN_IF_ERROR(CheckPath("open directory", path));
  int fd = RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd >= 0) return fd;
  int err = errno;
  // A link to a directory answers ENOTDIR or ELOOP; tell the link apart from a file.
  if (err == ENOTDIR || err == ELOOP) {
    auto info = Lstat(path);
    if (info.ok() && info->type == FileType::kSymlink) return PathError("open directory", path, kIsLink);
  }
  return ErrnoError("open directory", path, err);
}

}  // namespace

base::Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  ASSIGN_OR_RETURN(int fd, OpenDirectoryNoFollow(path));
  std::vector<DirEntry> entries;
  RETURN_IF_ERROR(posix::ForEachEntry(fd, path, [&](DIR* dir, const dirent& entry) {
    FileType type = FileType::kOther;
    switch (entry.d_type) {
      case DT_REG: type = FileType::kRegular; break;
      case DT_DIR: type = FileType::kDirectory; break;
      case DT_LNK: type = FileType::kSymlink; break;
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = posix::FromStat(st).type;
        break;
      }
      default: break;
    }
    entries.push_back({entry.d_name, type});
  }));
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

base::Status Chmod(const std::string& path, Mode mode) {
  ASSIGN_OR_RETURN(FileInfo info, Lstat(path));
  if (info.type == FileType::kSymlink) return PathError("chmod", path, kIsLink);
  // Without following: a link swapped in after the query is refused rather than followed.
  if (::fchmodat(AT_FDCWD, path.c_str(), static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == EOPNOTSUPP) return PathError("chmod", path, kIsLink);
    return ErrnoError("chmod", path, errno);
  }
  return base::Ok();
}

base::Status Mkdir(const std::string& path, Mode mode) {
  RETURN_IF_ERROR(CheckPath("mkdir", path));
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode & 0777)) != 0) return ErrnoError("mkdir", path, errno);
  return Chmod(path, mode);
}

base::Status MkdirAll(const std::string& path, Mode mode) {
  RETURN_IF_ERROR(CheckPath("mkdir", path));
  if (auto info = Stat(path); info.ok()) {
    if (info->type == FileType::kDirectory) return base::Ok();
    return PathError("mkdir", path, kNotDirectory);
  } else if (!info.error().Is(kNotExist)) {
    return info.error();
  }
  std::string parent = ParentOf(path);
  if (parent != path) RETURN_IF_ERROR(MkdirAll(parent, mode));
  auto made = Mkdir(path, mode);
  if (made.ok() || !made.error().Is(kExist)) return made;
  // Somebody else made it in the meantime; that is fine when it is a directory.
  ASSIGN_OR_RETURN(FileInfo info, Stat(path));
  if (info.type != FileType::kDirectory) return PathError("mkdir", path, kNotDirectory);
  return base::Ok();
}

base::Status EnsureDirectory(const std::string& path, Mode mode) {
  RETURN_IF_ERROR(MkdirAll(path, mode));
  ASSIGN_OR_RETURN(FileInfo info, Lstat(path));
  if (IsReparsePoint(info)) return PathError("mkdir", path, kIsLink);
  if (info.type != FileType::kDirectory) return PathError("mkdir", path, kNotDirectory);
  return Chmod(path, mode);
}

namespace {

// The process's file-creation mask as the kernel reports it. Reading it through umask() would
// set it for a moment, and another thread creating a file then would get the wrong mode; a
// system that does not report it is taken to have the usual one.
Mode CreationMask() {
  constexpr Mode kUsualMask = 022;
  int fd = RetryOnEintr([] { return ::open("/proc/self/status", O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return kUsualMask;
  std::string status;
  char buffer[4096];
  for (ssize_t n; (n = RetryOnEintr([&] { return ::read(fd, buffer, sizeof buffer); })) > 0;) {
    status.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  constexpr std::string_view kKey = "\nUmask:";
  std::size_t at = status.find(kKey);
  if (at == std::string::npos) return kUsualMask;
  Mode mask = 0;
  bool digits = false;
  for (std::size_t i = at + kKey.size(); i < status.size() && status[i] != '\n'; ++i) {
    if (status[i] == ' ' || status[i] == '\t') continue;
    if (status[i] < '0' || status[i] > '7') return kUsualMask;
    mask = mask * 8 + static_cast<Mode>(status[i] - '0');
    digits = true;
  }
  return digits ? (mask & 0777) : kUsualMask;
}

}  // namespace

Mode DefaultCreationMode(FileType type) {
  const Mode base = type == FileType::kDirectory ? 0777 : 0666;
  return base & ~CreationMask();
}

Mode StoredMode(Mode mode) { return mode; }

std::string MakeDirectoriesCommand(const std::string& path) {
  // A path the shell takes as written (bytes beyond ASCII included) stays bare; any other is put
  // between single quotes, a quote in it closed, escaped and opened again. A leading "~" would be
  // expanded, so it is quoted; a leading "-" would read as an option, so the path starts at "./".
  const std::string named = path.starts_with("-") ? "./" + path : path;
  const bool bare = !named.empty() && std::all_of(named.begin(), named.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
  });
  if (bare) return "mkdir -p " + named;
  std::string quoted = "mkdir -p '";
  for (char c : named) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

base::Status SyncDir(const std::string& path) {
  ASSIGN_OR_RETURN(int fd, OpenDirectoryNoFollow(path));
  File dir(fd, path);
  RETURN_IF_ERROR(dir.Sync());
  return dir.Close();
}

base::Status Remove(const std::string& path) {
  RETURN_IF_ERROR(CheckPath("remove", path));
  if (::unlink(path.c_str()) != 0) return ErrnoError("remove", path, errno);
  return base::Ok();
}

base::Status RemoveDir(const std::string& path) {
  RETURN_IF_ERROR(CheckPath("remove directory", path));
  if (::rmdir(path.c_str()) != 0) {
    // POSIX allows EEXIST for a directory that still has entries.
    if (errno == EEXIST) return PathError("remove directory", path, kNotEmpty);
    return ErrnoError("remove directory", path, errno);
  }
  return base::Ok();
}

base::Status Rename(const std::string& from, const std::string& to) {
  RETURN_IF_ERROR(CheckPath("rename", from));
  RETURN_IF_ERROR(CheckPath("rename", to));
  if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoError("rename", from + " " + to, errno);
  return base::Ok();
}

bool ExchangesEntries() { return true; }

base::Status ExchangeEntries(const std::string& a, const std::string& b) {
  RETURN_IF_ERROR(CheckPath("exchange", a));
  RETURN_IF_ERROR(CheckPath("exchange", b));
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return base::Ok();
  const int err = errno;
  // A file system without the step refuses the flag itself.
  if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) return PathError("exchange", a + " " + b, kUnsupported);
  return ErrnoError("exchange", a + " " + b, err);
}

namespace {

// For file systems without RENAME_NOREPLACE: a hard link cannot replace anything, so link and
// unlink is a no-replace move for files. Directories cannot be moved this way.
base::Status LinkAndUnlink(const std::string& from, const std::string& to, int rename_error) {
  ASSIGN_OR_RETURN(FileInfo info, Lstat(from));
  if (info.type == FileType::kDirectory) return ErrnoError("rename", from + " " + to, rename_error);
  if (::link(from.c_str(), to.c_str()) != 0) return ErrnoError("rename", from + " " + to, errno);
  if (::unlink(from.c_str()) != 0) return ErrnoError("rename", from + " " + to, errno);
  return base::Ok();
}

}  // namespace

base::Status RenameNoReplace(const std::string& from, const std::string& to) {
  RETURN_IF_ERROR(CheckPath("rename", from));
  RETURN_IF_ERROR(CheckPath("rename", to));
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return base::Ok();
  int err = errno;
  if (err == ENOSYS || err == EINVAL) return LinkAndUnlink(from, to, err);
  return ErrnoError("rename", from + " " + to, err);
}

}  // namespace platform
