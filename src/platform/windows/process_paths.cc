// Where the process is and who it runs as: resolved paths, the program's own path, the process
// ids and the user's SID. (The working directory: working_directory.cc.)
#include <windows.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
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

// FindFirstFileExW reads these as wildcards, and no stored name holds one.
bool HoldsWildcard(std::string_view name) { return name.find_first_of("*?<>\"") != std::string_view::npos; }

// `element` below the resolved folder `folder`: the final path of what a symbolic link there
// leads to, or `folder` joined with the element's stored name.
base::Result<std::string> ResolvedElement(const std::string& folder, std::string_view element, std::string_view path) {
  constexpr std::string_view kOperation = "realpath";
  const std::string candidate = WindowsPolicy().Join({folder, element});
  if (HoldsWildcard(element)) return windows::PathError(kOperation, path, kInvalidArgument);
  ASSIGN_OR_RETURN(std::wstring wide, windows::WidePath(kOperation, candidate));
  UniqueHandle own(::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, windows::kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!own) return LastError(kOperation, path);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(own.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return LastError(kOperation, path);
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && tag.ReparseTag == IO_REPARSE_TAG_SYMLINK) {
    UniqueHandle target(::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, windows::kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!target) return LastError(kOperation, path);
    return windows::FinalPathOf(target.get(), path);
  }
  WIN32_FIND_DATAW found{};
  HANDLE find = ::FindFirstFileExW(wide.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  // A folder that may be passed through but not listed keeps the name as written.
  if (find == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_ACCESS_DENIED) return candidate;
    return LastError(kOperation, path);
  }
  ::FindClose(find);
  return WindowsPolicy().Join({folder, Narrow(found.cFileName)});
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

// The path is resolved one element at a time from its volume's root, each element opened as itself:
// a symbolic link is replaced by the final path of what it leads to; anything else, a junction or
// another mount point too, stays where it is, under the name its folder stores (its letter case,
// its long name rather than an 8.3 alias).
base::Result<std::string> RealPath(const std::string& path) {
  constexpr std::string_view kOperation = "realpath";
  ASSIGN_OR_RETURN(std::wstring wide, windows::WidePath(kOperation, path));
  if (wide.starts_with(LR"(\\.\)")) return windows::PathError(kOperation, path, kInvalidArgument);
  const std::string full = WithoutLongPathPrefix(std::move(wide));
  const PathPolicy& policy = WindowsPolicy();
  std::string resolved = policy.VolumeRoot(full);
  if (resolved.empty()) return windows::PathError(kOperation, path, kInvalidArgument);
  if (resolved[1] == ':' && resolved[0] >= 'a' && resolved[0] <= 'z') {
    resolved[0] = static_cast<char>(resolved[0] - 'a' + 'A');
  }
  for (std::size_t start = resolved.size(); start < full.size();) {
    std::size_t end = start;
    while (end < full.size() && !policy.IsSeparator(full[end])) ++end;
    const std::string_view element(full.data() + start, end - start);
    start = end + 1;
    if (element.empty()) continue;
    ASSIGN_OR_RETURN(resolved, ResolvedElement(resolved, element, path));
  }
  return resolved;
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

std::string NotUsersOwn(const FileInfo& info) {
  if (info.uid == windows::kOwnerSystem) return "is owned by the system or its administrators";
  if (info.uid != windows::kOwnerCurrentUser) return "is owned by another user, or its owner cannot be read";
  if ((info.mode & 022) != 0) return "has an access list that lets other users change it";
  return std::string();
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
