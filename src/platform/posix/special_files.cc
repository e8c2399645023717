// The POSIX side of the sync engine's extra entry operations.
#include "platform/special_files.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/env.h"
#include "platform/posix/system_error.h"

namespace platform {

using posix::ErrnoError;

// The target is stored as text and not looked up, so a dangling link is created without error, and
// a relative target resolves from the link's own directory. An existing `link` is not replaced.
base::Status CreateSymlink(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) return ErrnoError("symlink", link, errno);
  return base::Ok();
}

base::Status CreateFifo(const std::string& path) {
  // The umask can only take bits away from 0600, so group and others never get access.
  if (::mkfifo(path.c_str(), 0600) != 0) return ErrnoError("mkfifo", path, errno);
  return base::Ok();
}

base::Status CreateHardLink(const std::string& existing, const std::string& link) {
  if (::link(existing.c_str(), link.c_str()) != 0) return ErrnoError("link", link, errno);
  return base::Ok();
}

base::Result<std::string> MakeTempDirectory(std::string_view prefix, std::string_view given_base) {
  std::string base = given_base.empty() ? Getenv("TMPDIR").value_or("/tmp") : std::string(given_base);
  // Also catches a relative `given_base`: "work" ends up under /tmp, not under the current
  // directory.
  if (base.empty() || base.front() != '/') base = "/tmp";
  std::string pattern = base + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp overwrites the six X's in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return ErrnoError("mkdtemp", pattern, errno);
  return std::string(buffer.data());
}

}  // namespace platform
