// Error code to error conversion; the sentinel table is the one place Windows codes get a meaning.
#include "platform/windows/system_error.h"

#include <string>

#include "platform/error.h"
#include "platform/path_policy.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/working_directory.h"

namespace platform::windows {
namespace {

struct CodeSentinel {
  DWORD code;
  const base::Sentinel* sentinel;
};

// ERROR_DIRECTORY is what opening a file name as a directory answers; ERROR_LOCK_VIOLATION is
// LockFileEx's answer for a range another handle holds, ERROR_SHARING_VIOLATION an open's answer
// for a file another handle holds without sharing it; ERROR_BAD_NETPATH names a share that is not
// there (any more).
constexpr CodeSentinel kCodeSentinels[] = {
    {ERROR_FILE_NOT_FOUND, &kNotExist},       {ERROR_PATH_NOT_FOUND, &kNotExist},
    {ERROR_INVALID_DRIVE, &kNotExist},        {ERROR_BAD_NETPATH, &kNotExist},
    {ERROR_SHARING_VIOLATION, &kLocked},      {ERROR_ALREADY_EXISTS, &kExist},
    {ERROR_FILE_EXISTS, &kExist},             {ERROR_DIR_NOT_EMPTY, &kNotEmpty},
    {ERROR_DIRECTORY, &kNotDirectory},        {ERROR_ACCESS_DENIED, &kPermission},
    {ERROR_PRIVILEGE_NOT_HELD, &kPermission}, {ERROR_LOCK_VIOLATION, &kLocked},
    {ERROR_NOT_SUPPORTED, &kUnsupported},     {ERROR_CALL_NOT_IMPLEMENTED, &kUnsupported},
    {ERROR_INVALID_PARAMETER, &kInvalidArgument}, {ERROR_INVALID_NAME, &kInvalidArgument},
    {ERROR_FILE_TOO_LARGE, &kTooLarge},       {ERROR_DISK_FULL, &kStorageFull},
    {ERROR_HANDLE_DISK_FULL, &kStorageFull},  {ERROR_CANT_RESOLVE_FILENAME, &kIsLink},
};

const base::Sentinel* SentinelFor(DWORD code) {
  for (const auto& row : kCodeSentinels) {
    if (row.code == code) return row.sentinel;
  }
  return nullptr;
}

std::string SystemText(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (length > 0 && text != nullptr) message = Narrow(std::wstring_view(text, length));
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                              message.back() == '.')) {
    message.pop_back();
  }
  if (message.empty()) message = "error " + std::to_string(code);
  return message;
}

base::Error Make(std::string message, DWORD code, const base::Sentinel* sentinel) {
  message += SystemText(code);
  if (sentinel != nullptr) return base::Error::Tagged(*sentinel, std::move(message));
  return base::Error::New(std::move(message));
}

// Windows answers a missing folder and a file where a folder should be alike; callers tell a name
// below a file (no such entry can ever be made) from one below a folder that is not there yet.
bool BelowAFile(std::string_view path) {
  const PathPolicy& policy = NativePolicy();
  std::string at(path);
  for (std::string up = policy.Dir(at); up != at; at = up, up = policy.Dir(at)) {
    const auto wide = WidePath("lstat", up);
    if (!wide.ok()) return false;
    const DWORD attributes = ::GetFileAttributesW(wide->c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  }
  return false;
}

}  // namespace

base::Error SystemError(std::string_view operation, std::string_view path, DWORD code) {
  std::string message(operation);
  message += ' ';
  message += path;
  message += ": ";
  const bool below_file = code == ERROR_PATH_NOT_FOUND && BelowAFile(path);
  return Make(std::move(message), code, below_file ? &kNotDirectory : SentinelFor(code));
}

base::Error SystemError(std::string_view operation, DWORD code) {
  std::string message(operation);
  message += ": ";
  return Make(std::move(message), code, SentinelFor(code));
}

base::Error LastError(std::string_view operation, std::string_view path) {
  return SystemError(operation, path, ::GetLastError());
}

base::Error LastError(std::string_view operation) { return SystemError(operation, ::GetLastError()); }

base::Error PathError(std::string_view operation, std::string_view path, const base::Sentinel& sentinel) {
  std::string message(operation);
  message += ' ';
  message += path;
  message += ": ";
  message += sentinel.text;
  return base::Error::Tagged(sentinel, std::move(message));
}

base::Error NotYetSupported(std::string_view operation) {
  return base::Error::Tagged(kUnsupported, std::string(operation) + ": " + std::string(kUnsupported.text));
}

base::Result<std::wstring> WidePathAsGiven(std::string_view operation, std::string_view path) {
  auto wide = Widen(path);
  if (!wide) return PathError(operation, path, kInvalidArgument);
  return *std::move(wide);
}

base::Result<std::wstring> WideWin32Path(std::string_view operation, std::string_view path) {
  auto wide = Widen(AgainstWorkingDirectory(path));
  if (!wide) return PathError(operation, path, kInvalidArgument);
  return *std::move(wide);
}

base::Result<std::wstring> WidePath(std::string_view operation, std::string_view path) {
  ASSIGN_OR_RETURN(std::wstring given, WideWin32Path(operation, path));
  constexpr std::wstring_view kLong = LR"(\\?\)";
  constexpr std::wstring_view kDevice = LR"(\\.\)";
  if (given.empty() || given.starts_with(kLong) || given.starts_with(kDevice)) return given;
  // The full path is the system's own reading of the path, the one a call given the plain path
  // would act on; unlike those calls, this one is not held to MAX_PATH.
  std::wstring full(given.size() + MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return LastError(operation, path);
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length);
  }
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return std::wstring(kLong) + full;
  if (full.starts_with(LR"(\\)") && !full.starts_with(kDevice) && !full.starts_with(kLong)) {
    return std::wstring(kLong) + L"UNC" + full.substr(1);
  }
  return full;
}

}  // namespace platform::windows
