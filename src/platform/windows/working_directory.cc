#include "platform/windows/working_directory.h"

#include <windows.h>

#include <mutex>
#include <optional>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/windows/system_error.h"
#include "platform/windows/wide_text.h"

namespace platform::windows {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }
bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string Under(std::string_view directory, std::string_view rest) {
  std::string joined(directory);
  if (rest.empty()) return joined;
  if (!joined.empty() && !IsSeparator(joined.back())) joined += '\\';
  joined += rest;
  return joined;
}

// The system's current directory; nothing when it cannot be read.
std::optional<std::string> SystemCurrentDirectory() {
  DWORD length = ::GetCurrentDirectoryW(0, nullptr);
  if (length == 0) return std::nullopt;
  std::wstring directory(length, L'\0');
  length = ::GetCurrentDirectoryW(static_cast<DWORD>(directory.size()), directory.data());
  if (length == 0 || length >= directory.size()) return std::nullopt;
  directory.resize(length);
  return Narrow(directory);
}

struct Remembered {
  std::mutex mu;
  std::string directory;
};

Remembered& State() {
  static Remembered* state = [] {
    auto* made = new Remembered;
    // Nothing to fall back on: a process whose current directory cannot be read takes relative
    // paths against the root of the system drive.
    made->directory = SystemCurrentDirectory().value_or("C:\\");
    return made;
  }();
  return *state;
}

}  // namespace

void LeaveStartDirectory() {
  State();  // remembered before the current directory moves
  std::wstring system(MAX_PATH, L'\0');
  const UINT length = ::GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
  if (length == 0 || length >= system.size()) return;
  system.resize(length);
  // Staying where it started is the old behaviour, nothing worse.
  ::SetCurrentDirectoryW(system.c_str());
}

std::string RememberedWorkingDirectory() {
  Remembered& state = State();
  std::lock_guard lock(state.mu);
  return state.directory;
}

std::string AgainstDirectory(std::string_view directory, std::string_view path) {
  if (path.empty()) return std::string(path);
  // "\\host\share", "\\?\C:\dir", "\\.\pipe\name": never relative.
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) return std::string(path);
  if (path.size() >= 2 && path[1] == ':' && IsDriveLetter(path[0])) {
    if (path.size() >= 3 && IsSeparator(path[2])) return std::string(path);
    // Another drive's current directory is not this process's working directory.
    if (directory.size() < 2 || directory[1] != ':' || Upper(directory[0]) != Upper(path[0])) {
      return std::string(path);
    }
    return Under(directory, path.substr(2));
  }
  if (IsSeparator(path[0])) {
    // The root of the directory's volume: its drive, or its share's "\\host\share".
    std::size_t volume = 0;
    if (directory.size() >= 2 && directory[1] == ':') {
      volume = 2;
    } else if (directory.size() >= 2 && IsSeparator(directory[0]) && IsSeparator(directory[1])) {
      std::size_t separators = 0;
      for (volume = 2; volume < directory.size(); ++volume) {
        if (IsSeparator(directory[volume]) && ++separators == 2) break;
      }
    }
    return std::string(directory.substr(0, volume)) + std::string(path);
  }
  return Under(directory, path);
}

std::string AgainstWorkingDirectory(std::string_view path) {
  return AgainstDirectory(RememberedWorkingDirectory(), path);
}

}  // namespace platform::windows

namespace platform {

base::Result<std::string> WorkingDirectory() { return windows::RememberedWorkingDirectory(); }

base::Status ChangeWorkingDirectory(const std::string& path) {
  ASSIGN_OR_RETURN(std::wstring wide, windows::WideWin32Path("chdir", path));
  // The full form the system gives: separators, "." and ".." settled as any later call would.
  DWORD length = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (length == 0) return windows::LastError("chdir", path);
  std::wstring full(length, L'\0');
  length = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (length == 0 || length >= full.size()) return windows::LastError("chdir", path);
  full.resize(length);
  const DWORD attributes = ::GetFileAttributesW(full.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return windows::LastError("chdir", path);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return windows::PathError("chdir", path, kNotDirectory);
  windows::Remembered& state = windows::State();
  std::lock_guard lock(state.mu);
  state.directory = windows::Narrow(full);
  return base::Ok();
}

}  // namespace platform
