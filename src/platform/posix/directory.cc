// The POSIX side of Directory: descriptors opened with O_DIRECTORY | O_NOFOLLOW relative to the
// one held, and the *at family of calls for everything beneath.
#include "platform/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/error.h"
#include "platform/posix/dir_entries.h"
#include "platform/posix/path_check.h"
#include "platform/posix/remove_tree.h"
#include "platform/posix/stat_info.h"
#include "platform/posix/system_error.h"

namespace platform {

using posix::ErrnoError;
using posix::PathError;
using posix::RetryOnEintr;

namespace {

// O_NOFOLLOW covers only the last component of a path, which is why OpenNoFollow opens one
// component at a time.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One component: not empty, no separator or NUL, neither "." nor "..".
bool ValidName(std::string_view name) {
  // The NUL check matters because names go to the kernel through c_str(): "a\0b" would be cut to
  // "a" and reach a different entry.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

// Takes ownership of the handle. The system calls on an open Directory go by the handle; the path
// serves error texts and ChildPath.
Directory::Directory(NativeHandle handle, std::string path) : handle_(handle), path_(std::move(path)) {}

Directory::Directory(Directory&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)), path_(std::move(other.path_)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    // The old handle is closed before it is overwritten. OpenNoFollow relies on this to release
    // each parent as it descends.
    if (handle_ != kInvalid) ::close(handle_);
    handle_ = std::exchange(other.handle_, kInvalid);
    path_ = std::move(other.path_);
  }
  return *this;
}

Directory::~Directory() {
  if (handle_ != kInvalid) ::close(handle_);
}

bool Directory::is_open() const { return handle_ != kInvalid; }

// Joins without checking the name, so callers can build the path for an error text before
// ValidName refuses it. "/" and "etc" give "/etc"; "/etc" and "ssh" give "/etc/ssh".
std::string Directory::ChildPath(std::string_view name) const {
  std::string path = path_;
  if (path.empty() || path.back() != '/') path += '/';
  path.append(name);
  return path;
}

// Walks down from the root, so a link at any level is refused, not just at the last one. For
// "/a//b/", start goes 1, 3, 4, 6: "a" is opened, the empty piece at 3 is skipped, "b" is opened,
// and 6 equals the size, which ends the loop.
base::Result<Directory> Directory::OpenNoFollow(const std::string& path) {
  RETURN_IF_ERROR(posix::CheckPath("open directory", path));
  if (path.empty() || path.front() != '/') return PathError("open directory", path, kInvalidArgument);
  int fd = RetryOnEintr([&] { return ::open("/", kDirectoryFlags); });
  if (fd < 0) return ErrnoError("open directory", "/", errno);
  Directory current(fd, "/");
  std::size_t start = 1;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view name(path.data() + start, end - start);
    if (!name.empty()) {
      // OpenChild would refuse these too, but its error would name the partial path instead of the
      // one the caller gave.
      if (name == "." || name == "..") return PathError("open directory", path, kInvalidArgument);
      // The child is opened relative to the parent's handle before the assignment closes that
      // handle.
      ASSIGN_OR_RETURN(current, current.OpenChild(name));
    }
    start = end + 1;
  }
  return current;
}

// One open for the whole path: the kernel follows links in the earlier components, unlike in
// OpenNoFollow.
base::Result<Directory> Directory::OpenLastNoFollow(const std::string& path) {
  RETURN_IF_ERROR(posix::CheckPath("open directory", path));
  if (path.empty() || path.front() != '/') return PathError("open directory", path, kInvalidArgument);
  int fd = RetryOnEintr([&] { return ::open(path.c_str(), kDirectoryFlags); });
  if (fd < 0) {
    // As for OpenChild: a link to anything else than a directory may answer ENOTDIR.
    int err = errno;
    if (err == ENOTDIR) {
      struct stat st {};
      // This look at the name only picks the error code; if it fails, ENOTDIR stands.
      if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
    }
    return ErrnoError("open directory", path, err);
  }
  return Directory(fd, path);
}

base::Result<Directory> Directory::OpenChild(std::string_view name) const {
  std::string child = ChildPath(name);
  if (!ValidName(name)) return PathError("open directory", child, kInvalidArgument);
  // A string_view need not end in NUL, and openat reads up to one.
  std::string n(name);
  int fd = RetryOnEintr([&] { return ::openat(handle_, n.c_str(), kDirectoryFlags); });
  if (fd < 0) {
    // A link to a directory answers ELOOP; a link to anything else may answer ENOTDIR. Tell the
    // caller it met a link either way.
    int err = errno;
    if (err == ENOTDIR) {
      struct stat st {};
      if (::fstatat(handle_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
    }
    return ErrnoError("open directory", child, err);
  }
  return Directory(fd, std::move(child));
}

base::Result<File> Directory::OpenRegularChild(std::string_view name) const {
  std::string child = ChildPath(name);
  if (!ValidName(name)) return PathError("open", child, kInvalidArgument);
  std::string n(name);
  // Without O_NONBLOCK, opening a pipe that has no writer would wait for one.
  int fd = RetryOnEintr([&] { return ::openat(handle_, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) {
    if (errno == EISDIR) return PathError("open", child, kNotRegular);
    return ErrnoError("open", child, errno);
  }
  // From here the File owns the descriptor, so the early returns below close it. The type is read
  // from the descriptor, not the name, so it describes what was really opened.
  File file(fd, child);
  ASSIGN_OR_RETURN(FileInfo info, file.Stat());
  if (info.type != FileType::kRegular) return PathError("open", child, kNotRegular);
  // O_NONBLOCK was needed for the open alone; the other status flags are kept.
  int status_flags = ::fcntl(fd, F_GETFL);
  if (status_flags < 0 || ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0) return ErrnoError("open", child, errno);
  return file;
}

base::Result<File> Directory::CreateChildExclusive(std::string_view name, Mode mode) const {
  std::string child = ChildPath(name);
  if (!ValidName(name)) return PathError("create", child, kInvalidArgument);
  std::string n(name);
  int fd = RetryOnEintr([&] {
    // O_EXCL fails with EEXIST if the name is taken, even by a dangling link. With mode 0666 and
    // umask 022 the file starts as 0644, and Chmod then makes it 0666. The descriptor is writable
    // even if the mode allows only reading.
    return ::openat(handle_, n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode & 0777));
  });
  if (fd < 0) return ErrnoError("create", child, errno);
  File file(fd, child);
  // The umask may have taken bits away; the caller's mode is the one that counts.
  if (auto status = file.Chmod(mode); !status.ok()) {
    // A file left behind would make a second attempt fail with EEXIST.
    base::ConsumeError(file.Close());  // the file is removed; the chmod failure is what counts
    ::unlinkat(handle_, n.c_str(), 0);
    return status.error();
  }
  return file;
}

base::Status Directory::MakeChild(std::string_view name, Mode mode) const {
  std::string child = ChildPath(name);
  if (!ValidName(name)) return PathError("mkdir", child, kInvalidArgument);
  std::string n(name);
  // A name already in use fails here with EEXIST, so the chmod below is not reached for an entry
  // that was there before.
  if (::mkdirat(handle_, n.c_str(), static_cast<mode_t>(mode & 0777)) != 0) return ErrnoError("mkdir", child, errno);
  // The umask may have taken bits away.
  if (::fchmodat(handle_, n.c_str(), static_cast<mode_t>(mode), 0) != 0) return ErrnoError("chmod", child, errno);
  return base::Ok();
}

base::Result<FileInfo> Directory::StatChild(std::string_view name) const {
  std::string child = ChildPath(name);
  if (!ValidName(name)) return PathError("lstat", child, kInvalidArgument);
  struct stat st {};
  // A link is described itself, so a dangling one still succeeds.
  if (::fstatat(handle_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return ErrnoError("lstat", child, errno);
  }
  return posix::FromStat(st);
}

base::Result<std::vector<DirEntry>> Directory::Entries() const {
  // ForEachEntry closes the descriptor it is given, so it gets a duplicate and handle_ stays open.
  // A plain dup would lose the close-on-exec flag.
  int copy = ::fcntl(handle_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return ErrnoError("open directory", path_, errno);
  std::vector<DirEntry> entries;
  RETURN_IF_ERROR(posix::ForEachEntry(copy, path_, [&](DIR* dir, const dirent& entry) {
    struct stat st {};
    FileType type = FileType::kOther;
    // An entry that cannot be examined, for example because it was removed meanwhile, stays in the
    // list as kOther.
    if (::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = posix::FromStat(st).type;
    entries.push_back({entry.d_name, type});
  }));
  // readdir promises no order.
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

base::Status Directory::RenameChildNoReplace(std::string_view from, std::string_view to) const {
  std::string source = ChildPath(from);
  if (!ValidName(from) || !ValidName(to)) return PathError("rename", source, kInvalidArgument);
  // The kernel checks for `to` and renames in one step, so nothing created in between can be
  // overwritten; a taken name gives EEXIST. A file system that lacks the flag answers with an
  // error, which is passed on.
  if (::renameat2(handle_, std::string(from).c_str(), handle_, std::string(to).c_str(), RENAME_NOREPLACE) != 0) {
    return ErrnoError("rename", source, errno);
  }
  return base::Ok();
}

base::Status Directory::RenameChildReplacing(std::string_view from, std::string_view to) const {
  std::string source = ChildPath(from);
  if (!ValidName(from) || !ValidName(to)) return PathError("rename", source, kInvalidArgument);
  // An existing file at `to` is replaced atomically: other processes see either the old or the new
  // one. A directory that is not empty is not replaced.
  if (::renameat(handle_, std::string(from).c_str(), handle_, std::string(to).c_str()) != 0) {
    return ErrnoError("rename", source, errno);
  }
  return base::Ok();
}

base::Status Directory::RemoveChild(std::string_view name) const {
  std::string child = ChildPath(name);
  if (!ValidName(name)) return PathError("remove", child, kInvalidArgument);
  // With flags 0 a directory is refused, and a link is removed without touching its target.
  if (::unlinkat(handle_, std::string(name).c_str(), 0) != 0) return ErrnoError("remove", child, errno);
  return base::Ok();
}

base::Status Directory::RemoveChildTree(std::string_view name) const {
  std::string child = ChildPath(name);
  // Here the check also keeps "." and ".." from aiming a recursive removal at this directory or
  // its parent.
  if (!ValidName(name)) return PathError("remove", child, kInvalidArgument);
  return posix::RemoveEntry(handle_, std::string(name), child);
}

base::Result<FileInfo> Directory::Stat() const {
  struct stat st {};
  if (::fstat(handle_, &st) != 0) return ErrnoError("stat", path_, errno);
  return posix::FromStat(st);
}

base::Status Directory::Chmod(Mode mode) const {
  // Unlike at creation, the umask plays no part and the mode is not cut to 0777.
  if (::fchmod(handle_, static_cast<mode_t>(mode)) != 0) return ErrnoError("chmod", path_, errno);
  return base::Ok();
}

base::Status Directory::Sync() const {
  // Syncing a directory makes its entries durable. The create, rename and remove methods above do
  // not do it, so a caller that needs the change to survive a crash calls this afterwards.
  if (RetryOnEintr([&] { return ::fsync(handle_); }) != 0) return ErrnoError("sync", path_, errno);
  return base::Ok();
}

}  // namespace platform
