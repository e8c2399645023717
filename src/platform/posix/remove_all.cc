// Recursive removal that never leaves the tree it was given: every directory is opened relative to
// its parent's descriptor without following links, so a link inside (or a directory swapped for a
// link during the walk) is removed as a link and what it points to is never touched.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/posix/dir_entries.h"
#include "platform/posix/path_check.h"
#include "platform/posix/remove_tree.h"
#include "platform/posix/system_error.h"

namespace platform {

using posix::ErrnoError;
using posix::RetryOnEintr;

namespace {

// Names in the directory open at `fd`; the descriptor stays open for the caller.
base::Result<std::vector<std::string>> Names(int fd, const std::string& path) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return ErrnoError("open directory", path, errno);
  std::vector<std::string> names;
  RETURN_IF_ERROR(posix::ForEachEntry(copy, path, [&](DIR*, const dirent& entry) { names.emplace_back(entry.d_name); }));
  return names;
}

base::Status RemoveContents(int fd, const std::string& path);

}  // namespace

namespace posix {

base::Status RemoveEntry(int parent_fd, const std::string& name, const std::string& path) {
  if (::unlinkat(parent_fd, name.c_str(), 0) == 0 || errno == ENOENT) return base::Ok();
  if (errno != EISDIR && errno != EPERM) return ErrnoError("remove", path, errno);
  int fd = RetryOnEintr([&] {
    return ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  });
  if (fd < 0) {
    if (errno == ENOENT) return base::Ok();
    // Became a link or file since the unlink: unlink it as such.
    if (errno == ELOOP || errno == ENOTDIR) return RemoveEntry(parent_fd, name, path);
    return ErrnoError("open directory", path, errno);
  }
  auto status = RemoveContents(fd, path);
  ::close(fd);
  RETURN_IF_ERROR(status);
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return ErrnoError("remove directory", path, errno);
  }
  return base::Ok();
}

}  // namespace posix

namespace {

base::Status RemoveContents(int fd, const std::string& path) {
  ASSIGN_OR_RETURN(std::vector<std::string> names, Names(fd, path));
  for (const std::string& name : names) RETURN_IF_ERROR(posix::RemoveEntry(fd, name, path + "/" + name));
  return base::Ok();
}

}  // namespace

base::Status RemoveAll(const std::string& path) {
  RETURN_IF_ERROR(posix::CheckPath("remove", path));
  auto info = Lstat(path);
  if (!info.ok()) return info.error().Is(kNotExist) ? base::Ok() : base::Status(info.error());
  if (!IsRealDirectory(*info)) {
    auto status = Remove(path);
    return status.ok() || status.error().Is(kNotExist) ? base::Ok() : status;
  }
  int fd = RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) {
    if (errno == ENOENT) return base::Ok();
    if (errno == ELOOP || errno == ENOTDIR) return RemoveAll(path);
    return ErrnoError("open directory", path, errno);
  }
  auto status = RemoveContents(fd, path);
  ::close(fd);
  RETURN_IF_ERROR(status);
  auto removed = RemoveDir(path);
  return removed.ok() || removed.error().Is(kNotExist) ? base::Ok() : removed;
}

}  // namespace platform
