// A folder's mode, owning group and POSIX access lists, read and given through one descriptor of
// the folder itself, so that a name swapped meanwhile leads nowhere else.
#include "platform/folder_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/error.h"
#include "platform/posix/system_error.h"

namespace platform {
namespace {

constexpr const char* kAccessListAttribute = "system.posix_acl_access";
constexpr const char* kDefaultListAttribute = "system.posix_acl_default";

class HeldDirectory {
 public:
  explicit HeldDirectory(int fd) : fd_(fd) {}
  HeldDirectory(const HeldDirectory&) = delete;
  HeldDirectory& operator=(const HeldDirectory&) = delete;
  ~HeldDirectory() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

base::Result<int> OpenDirectoryItself(std::string_view operation, const std::string& path) {
  const int fd =
      posix::RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd >= 0) return fd;
  if (errno == ELOOP) return posix::PathError(operation, path, kIsLink);
  return posix::ErrnoError(operation, path, errno);
}

// Whether an errno of an attribute call says only that there is none (or that the file system
// keeps none, so there never was one).
bool NoAttribute(int err) { return err == ENODATA || err == ENOTSUP; }

base::Result<std::string> ReadAttribute(int fd, const char* name, const std::string& path) {
  for (;;) {
    const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size < 0) {
      if (NoAttribute(errno)) return std::string();
      return posix::ErrnoError("read access list of", path, errno);
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    const ssize_t read = ::fgetxattr(fd, name, bytes.data(), bytes.size());
    if (read >= 0) {
      bytes.resize(static_cast<std::size_t>(read));
      return bytes;
    }
    // Grown since it was measured: measured again.
    if (errno != ERANGE) return posix::ErrnoError("read access list of", path, errno);
  }
}

// Sets the attribute to `bytes`, or removes it when they are empty.
base::Status WriteAttribute(int fd, const char* name, const std::string& bytes, const std::string& path) {
  if (bytes.empty()) {
    if (::fremovexattr(fd, name) == 0 || NoAttribute(errno)) return base::Ok();
    return posix::ErrnoError("remove access list of", path, errno);
  }
  if (::fsetxattr(fd, name, bytes.data(), bytes.size(), 0) != 0) {
    return posix::ErrnoError("set access list of", path, errno);
  }
  return base::Ok();
}

// The group is given before the mode: a change of group takes the set-group-id bit away, and the
// mode's group bits are the access list's mask once it has one.
base::Status Give(int fd, const struct stat& now, const FolderAccess& access, const std::string& path) {
  if (now.st_gid != access.group && ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(access.group)) != 0) {
    return posix::ErrnoError("chgrp", path, errno);
  }
  RETURN_IF_ERROR(WriteAttribute(fd, kAccessListAttribute, access.access_list, path));
  RETURN_IF_ERROR(WriteAttribute(fd, kDefaultListAttribute, access.default_list, path));
  if (::fchmod(fd, static_cast<mode_t>(access.mode & 07777)) != 0) return posix::ErrnoError("chmod", path, errno);
  return base::Ok();
}

}  // namespace

base::Result<FolderAccess> ReadFolderAccess(const std::string& path) {
  ASSIGN_OR_RETURN(int fd, OpenDirectoryItself("read access of", path));
  HeldDirectory dir(fd);
  struct stat st {};
  if (::fstat(dir.fd(), &st) != 0) return posix::ErrnoError("read access of", path, errno);
  FolderAccess access;
  access.mode = st.st_mode & 07777;
  access.group = st.st_gid;
  ASSIGN_OR_RETURN(access.access_list, ReadAttribute(dir.fd(), kAccessListAttribute, path));
  ASSIGN_OR_RETURN(access.default_list, ReadAttribute(dir.fd(), kDefaultListAttribute, path));
  return access;
}

base::Result<std::string> ApplyFolderAccess(const std::string& path, const FolderAccess& access) {
  ASSIGN_OR_RETURN(int fd, OpenDirectoryItself("set access of", path));
  HeldDirectory dir(fd);
  struct stat st {};
  if (::fstat(dir.fd(), &st) != 0) return posix::ErrnoError("set access of", path, errno);
  if (st.st_uid != ::geteuid()) return posix::PathError("set access of", path, kPermission);
  if (Give(dir.fd(), st, access, path).ok()) return std::string();
  // What could not be given must not reach anybody through what could: the folder becomes the
  // owner's alone, with no list left to name anybody else.
  if (::fchmod(dir.fd(), static_cast<mode_t>(access.mode & 0700)) != 0) return posix::ErrnoError("chmod", path, errno);
  RETURN_IF_ERROR(WriteAttribute(dir.fd(), kAccessListAttribute, "", path));
  RETURN_IF_ERROR(WriteAttribute(dir.fd(), kDefaultListAttribute, "", path));
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(access.mode & 07777));
  return "its group " + std::to_string(access.group) + " and mode " + mode +
         (access.access_list.empty() && access.default_list.empty() ? std::string() : " with its access lists");
}

}  // namespace platform
