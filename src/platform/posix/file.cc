// The POSIX side of File and of the no-follow opens.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/posix/path_check.h"
#include "platform/posix/stat_info.h"
#include "platform/posix/system_error.h"

namespace platform {

using posix::ErrnoError;
using posix::PathError;
using posix::RetryOnEintr;

File::File(NativeHandle handle, std::string path) : handle_(handle), path_(std::move(path)) {}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    base::ConsumeError(Close());  // as in the destructor
    handle_ = std::exchange(other.handle_, kInvalid);
    path_ = std::move(other.path_);
  }
  return *this;
}

// A file that must be known to be written is closed with Close(), which reports; here the handle
// only goes back to the system.
File::~File() { base::ConsumeError(Close()); }

bool File::is_open() const { return handle_ != kInvalid; }

base::Result<std::size_t> File::Read(std::span<char> buffer) {
  ssize_t n = RetryOnEintr([&] { return ::read(handle_, buffer.data(), buffer.size()); });
  if (n < 0) return ErrnoError("read", path_, errno);
  return static_cast<std::size_t>(n);
}

base::Status File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = RetryOnEintr([&] { return ::write(handle_, data.data(), data.size()); });
    if (n < 0) return ErrnoError("write", path_, errno);
    if (n == 0) return base::Error::New("write " + path_ + ": short write");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

base::Status File::Seek(std::uint64_t offset) {
  if (::lseek(handle_, static_cast<off_t>(offset), SEEK_SET) < 0) return ErrnoError("seek", path_, errno);
  return base::Ok();
}

base::Status File::Truncate(std::uint64_t size) {
  if (RetryOnEintr([&] { return ::ftruncate(handle_, static_cast<off_t>(size)); }) != 0) {
    return ErrnoError("truncate", path_, errno);
  }
  return base::Ok();
}

base::Status File::Sync() {
  if (RetryOnEintr([&] { return ::fsync(handle_); }) != 0) return ErrnoError("sync", path_, errno);
  return base::Ok();
}

base::Result<FileInfo> File::Stat() const {
  struct stat st {};
  if (::fstat(handle_, &st) != 0) return ErrnoError("stat", path_, errno);
  return posix::FromStat(st);
}

base::Status File::Chmod(Mode mode) {
  if (::fchmod(handle_, static_cast<mode_t>(mode)) != 0) return ErrnoError("chmod", path_, errno);
  return base::Ok();
}

base::Status File::Close() {
  if (handle_ == kInvalid) return base::Ok();
  int fd = std::exchange(handle_, kInvalid);
  // The descriptor is gone even when close reports EINTR, so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) return ErrnoError("close", path_, errno);
  return base::Ok();
}

namespace {

// Opens without following a link and without blocking on a pipe or device, then insists on a
// regular file and switches the descriptor back to blocking.
base::Result<File> OpenRegular(const std::string& path, int flags, Mode mode) {
  RETURN_IF_ERROR(posix::CheckPath("open", path));
  int fd = RetryOnEintr([&] {
    return ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
  });
  if (fd < 0) {
    if (errno == EISDIR) return PathError("open", path, kNotRegular);
    return ErrnoError("open", path, errno);
  }
  File file(fd, path);
  ASSIGN_OR_RETURN(FileInfo info, file.Stat());
  if (info.type != FileType::kRegular) return PathError("open", path, kNotRegular);
  int status_flags = ::fcntl(fd, F_GETFL);
  if (status_flags < 0 || ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
    return ErrnoError("open", path, errno);
  }
  return file;
}

// Lets the kernel run a memory file (MFD_EXEC, newer than this system's headers). Kernels before
// 6.3 refuse the flag, and run every memory file.
constexpr unsigned kMemoryFileExec = 0x0010U;
// The longest name a memory file takes.
constexpr std::size_t kMaxMemoryFileName = 249;

}  // namespace

base::Result<File> OpenRegularNoFollow(const std::string& path) { return OpenRegular(path, O_RDONLY, 0); }

base::Result<File> OpenRegularNoFollowForWrite(const std::string& path) { return OpenRegular(path, O_RDWR, 0); }

base::Result<File> OpenOrCreateNoFollow(const std::string& path, Mode mode) {
  return OpenRegular(path, O_RDWR | O_CREAT, mode);
}

base::Result<File> CreateExclusive(const std::string& path, Mode mode) {
  RETURN_IF_ERROR(posix::CheckPath("create", path));
  int fd = RetryOnEintr([&] {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode & 0777));
  });
  if (fd < 0) return ErrnoError("create", path, errno);
  File file(fd, path);
  // The umask may have taken bits away; the caller's mode is the one that counts.
  if (auto status = file.Chmod(mode); !status.ok()) {
    base::ConsumeError(file.Close());  // the file is removed; the chmod failure is what counts
    ::unlink(path.c_str());
    return status.error();
  }
  return file;
}

base::Result<File> SealedCopy(File& source, std::uint64_t cap) {
  if (!source.is_open()) return PathError("copy", source.path(), kInvalidArgument);
  std::string name = source.path().substr(source.path().rfind('/') + 1).substr(0, kMaxMemoryFileName);
  if (name.empty()) name = "copy";
  int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | kMemoryFileExec);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return ErrnoError("copy", source.path(), errno);
  File copy(fd, source.path());
  char chunk[65536];
  for (std::uint64_t copied = 0;;) {
    ASSIGN_OR_RETURN(std::size_t n, source.Read(chunk));
    if (n == 0) break;
    copied += n;
    if (copied > cap) return PathError("copy", source.path(), kTooLarge);
    RETURN_IF_ERROR(copy.WriteAll(std::string_view(chunk, n)));
  }
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0) {
    return ErrnoError("seal", source.path(), errno);
  }
  RETURN_IF_ERROR(copy.Seek(0));
  return copy;
}

}  // namespace platform
