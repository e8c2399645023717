// Where the process is and who it runs as: resolved paths, the working directory, the program's
// own path, the user id and the owner-only test.
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/posix/path_check.h"
#include "platform/posix/system_error.h"

namespace platform {

using posix::ErrnoError;
using posix::PathError;
using posix::RetryOnEintr;

namespace {

constexpr char kSelfImage[] = "/proc/self/exe";

base::Result<File> OpenSelfImage() {
  int fd = RetryOnEintr([] { return ::open(kSelfImage, O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return ErrnoError("open", kSelfImage, errno);
  return File(fd, kSelfImage);
}

// Whether the program was started from a sealed memory file rather than from a file of its own.
bool StartedFromSealedCopy() {
  auto image = OpenSelfImage();
  if (!image.ok()) return false;
  int seals = ::fcntl(image->native_handle(), F_GET_SEALS);
  return seals >= 0 && (seals & F_SEAL_WRITE) != 0;
}

// The first argument the program was started with, as the kernel keeps it.
base::Result<std::string> StartedAs() {
  ASSIGN_OR_RETURN(File cmdline, OpenRegularNoFollow("/proc/self/cmdline"));
  ASSIGN_OR_RETURN(std::string arguments, cmdline.ReadAll(PATH_MAX * 4));
  std::string first = arguments.substr(0, arguments.find('\0'));
  if (first.empty() || first.front() != '/') return PathError("program path", first, kInvalidArgument);
  return first;
}

}  // namespace

base::Result<std::string> RealPath(const std::string& path) {
  RETURN_IF_ERROR(posix::CheckPath("realpath", path));
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (resolved == nullptr) return ErrnoError("realpath", path, errno);
  return std::string(resolved.get());
}

base::Result<std::string> WorkingDirectory() {
  std::unique_ptr<char, decltype(&::free)> cwd(::getcwd(nullptr, 0), &::free);
  if (cwd == nullptr) return ErrnoError("getwd", errno);
  return std::string(cwd.get());
}

base::Status ChangeWorkingDirectory(const std::string& path) {
  RETURN_IF_ERROR(posix::CheckPath("chdir", path));
  if (::chdir(path.c_str()) != 0) return ErrnoError("chdir", path, errno);
  return base::Ok();
}

base::Result<std::string> ExecutablePath() {
  if (StartedFromSealedCopy()) return StartedAs();
  std::string buffer(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return ErrnoError("readlink", "/proc/self/exe", errno);
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

base::Result<File> OpenExecutableImage() { return OpenSelfImage(); }

std::int64_t CurrentProcessId() { return ::getpid(); }

std::int64_t ParentProcessId() { return ::getppid(); }

std::string CurrentUserId() { return std::to_string(::geteuid()); }

bool OwnedByCurrentUser(const FileInfo& info) { return info.uid == ::geteuid(); }

bool WritableOnlyByUserOrSystem(const FileInfo& info) {
  return (info.uid == ::geteuid() || info.uid == 0) && (info.mode & 022) == 0;
}

base::Result<bool> OwnerOnly(const std::string& path) {
  ASSIGN_OR_RETURN(FileInfo info, Lstat(path));
  return info.uid == ::geteuid() && (info.mode & 077) == 0;
}

namespace {

// The account's name in the user database, or empty when it has none (an id a tool gave a file
// without an account behind it) or cannot be read.
std::string AccountNameOf(std::uint32_t uid) {
  std::vector<char> buffer(1024);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int err = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
    if (err == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return err == 0 && found != nullptr && found->pw_name != nullptr ? std::string(found->pw_name) : std::string();
  }
}

}  // namespace

std::string NotUsersOwn(const FileInfo& info) {
  if (info.uid != ::geteuid()) {
    const std::string name = AccountNameOf(info.uid);
    return "is owned by user " + std::to_string(info.uid) + (name.empty() ? "" : " (" + name + ")");
  }
  if ((info.mode & 022) == 0) return std::string();
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.mode & 07777));
  return std::string("is open to other users (mode ") + mode + ")";
}

}  // namespace platform
