// Share modes: what a handle does not share, no other open may ask for.
#include "support/held_file.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "base/result.h"
#include "platform/windows/system_error.h"

namespace support {
namespace {

std::optional<platform::File> Hold(const std::string& path, DWORD access, DWORD sharing) {
  // In the long form the back end uses, so that a file deep in a long folder can be held too.
  const base::Result<std::wstring> wide = platform::windows::WidePath("hold", path);
  HANDLE handle = wide.ok() ? ::CreateFileW(wide->c_str(), access, sharing, nullptr, OPEN_EXISTING,
                                            FILE_FLAG_BACKUP_SEMANTICS, nullptr)
                            : INVALID_HANDLE_VALUE;
  if (handle == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot hold " << path << ": error " << ::GetLastError();
    return std::nullopt;
  }
  return platform::File(handle, path);
}

}  // namespace

std::optional<platform::File> HoldWithoutSharing(const std::string& path) {
  return Hold(path, GENERIC_READ | GENERIC_WRITE, 0);
}

// A process's current directory is a handle that traverses the directory and shares reading
// and writing, not deletion.
std::optional<platform::File> HoldAsWorkingDirectory(const std::string& path) {
  return Hold(path, FILE_TRAVERSE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE);
}

}  // namespace support
