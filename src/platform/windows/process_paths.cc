// Where the process is and who it runs as: resolved paths, the program's own path, the process
// ids and the user's SID. (The working directory: working_directory.cc.)
#include <windows.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <string>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/windows/final_path.h"
#include "platform/windows/handle.h"
#include "platform/windows/security.h"
#include "platform/windows/system_error.h"
#include "platform/windows/wide_text.h"

namespace platform {

using windows::LastError;
using windows::Narrow;
using windows::UniqueHandle;

namespace {

// A final path as the system gives it, "\\?\C:\dir" or "\\?\UNC\host\share", in its usual form.
std::string WithoutLongPathPrefix(std::wstring path) {
  constexpr std::wstring_view kUnc = LR"(\\?\UNC\)";
  constexpr std::wstring_view kLong = LR"(\\?\)";
  if (path.starts_with(kUnc)) return Narrow(L"\\\\" + path.substr(kUnc.size()));
  if (path.starts_with(kLong)) return Narrow(std::wstring_view(path).substr(kLong.size()));
  return Narrow(path);
}

}  // namespace

namespace windows {

base::Result<std::string> FinalPathOf(HANDLE handle, std::string_view path) {
  std::wstring final_path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = ::GetFinalPathNameByHandleW(handle, final_path.data(), static_cast<DWORD>(final_path.size()),
                                               FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return LastError("realpath", path);
    if (length < final_path.size()) {
      final_path.resize(length);
      return WithoutLongPathPrefix(std::move(final_path));
    }
    final_path.resize(length);
  }
}

}  // namespace windows

base::Result<std::string> RealPath(const std::string& path) {
  ASSIGN_OR_RETURN(std::wstring wide, windows::WidePath("realpath", path));
  UniqueHandle handle(
      ::CreateFileW(wide.c_str(), 0, windows::kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) return LastError("realpath", path);
  return windows::FinalPathOf(handle.get(), path);
}

base::Result<std::string> ExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return LastError("executable path");
    if (length < buffer.size()) {
      buffer.resize(length);
      return WithoutLongPathPrefix(std::move(buffer));
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::int64_t CurrentProcessId() { return ::GetCurrentProcessId(); }

std::int64_t ParentProcessId() {
  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return 0;
  const DWORD self = ::GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) return entry.th32ParentProcessID;
  }
  return 0;
}

std::string CurrentUserId() {
  static const std::string id = [] {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::string();
    UniqueHandle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return std::string();
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return std::string();
    std::string sid = Narrow(text);
    ::LocalFree(text);
    return sid;
  }();
  return id;
}

bool OwnedByCurrentUser(const FileInfo& info) { return info.uid == windows::kOwnerCurrentUser; }

bool WritableOnlyByUserOrSystem(const FileInfo& info) {
  return (info.uid == windows::kOwnerCurrentUser || info.uid == windows::kOwnerSystem) && (info.mode & 022) == 0;
}

base::Result<File> OpenExecutableImage() {
  ASSIGN_OR_RETURN(std::string self, ExecutablePath());
  return OpenRegularNoFollow(self);
}

base::Result<bool> OwnerOnly(const std::string& path) {
  ASSIGN_OR_RETURN(std::wstring wide, windows::WidePath("lstat", path));
  UniqueHandle handle(::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, windows::kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return LastError("lstat", path);
  ASSIGN_OR_RETURN(windows::EntryAccess access, windows::AccessOfHandle(handle.get(), path));
  return access.owner_only;
}

}  // namespace platform
