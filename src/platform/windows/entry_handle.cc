// Relative opens, and removal, renaming and listing by handle, through the NT calls that take a
// root directory (ntdll), since the Win32 calls only take whole paths.
#include "platform/windows/entry_handle.h"

#include <winternl.h>

#include <algorithm>
#include <cstring>

#include "platform/error.h"
#include "platform/file_info.h"
#include "platform/windows/stat_info.h"
#include "platform/windows/system_error.h"
#include "platform/windows/wide_text.h"

namespace platform::windows {
namespace {

constexpr ULONG kSynchronousIo = 0x20;         // FILE_SYNCHRONOUS_IO_NONALERT
constexpr ULONG kForBackupIntent = 0x4000;     // FILE_OPEN_FOR_BACKUP_INTENT: directories open like files
constexpr ULONG kOpenReparsePoint = 0x200000;  // FILE_OPEN_REPARSE_POINT
constexpr NTSTATUS kFileIsADirectory = static_cast<NTSTATUS>(0xC00000BA);

// Named in the SDK headers for Windows 10 (1709) only: the removal that takes the name away at
// once, and the class that carries it.
constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;
struct DispositionInfoEx {
  DWORD flags;
};

base::Error NtError(std::string_view operation, std::string_view path, NTSTATUS status) {
  if (status == kFileIsADirectory) return PathError(operation, path, kNotRegular);
  return SystemError(operation, path, ::RtlNtStatusToDosError(status));
}

FileType TypeOfAttributes(DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return FileType::kSymlink;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileType::kDirectory;
  return FileType::kRegular;
}

// Calls `visit` with the name and attributes of each entry of the directory open at `handle`,
// but "." and "..".
template <typename Visit>
base::Status ForEachListed(HANDLE handle, std::string_view path, Visit visit) {
  alignas(LONGLONG) char buffer[16384];
  FILE_INFO_BY_HANDLE_CLASS next = FileFullDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(handle, next, buffer, sizeof buffer)) {
      if (::GetLastError() == ERROR_NO_MORE_FILES) return base::Ok();
      return LastError("read directory", path);
    }
    next = FileFullDirectoryInfo;
    for (std::size_t offset = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(buffer + offset);
      std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") visit(name, entry->FileAttributes);
      if (entry->NextEntryOffset == 0) break;
      offset += entry->NextEntryOffset;
    }
  }
}

}  // namespace

base::Result<UniqueHandle> OpenRelative(HANDLE root, std::wstring_view name, const RelativeOpen& how,
                                        std::string_view operation, std::string_view path) {
  if (name.size() > 32000) return PathError(operation, path, kInvalidArgument);
  UNICODE_STRING text;
  text.Buffer = const_cast<wchar_t*>(name.data());
  text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES object;
  InitializeObjectAttributes(&object, &text, OBJ_CASE_INSENSITIVE, root,
                             how.security != nullptr ? how.security->lpSecurityDescriptor : nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  const NTSTATUS status =
      ::NtCreateFile(&handle, how.access | SYNCHRONIZE, &object, &io, nullptr, how.attributes,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, how.disposition,
                     how.options | kSynchronousIo | kForBackupIntent | kOpenReparsePoint, nullptr, 0);
  if (status < 0) return NtError(operation, path, status);
  return UniqueHandle(handle);
}

base::Result<FileInfo> StatRelative(HANDLE root, DWORD volume, std::wstring_view name, std::string_view path) {
  auto opened = OpenRelative(root, name, {.access = FILE_READ_ATTRIBUTES | READ_CONTROL}, "lstat", path);
  // The owner and its access list may be closed to this user; the rest of the status is not.
  if (!opened.ok() && opened.error().Is(kPermission)) {
    opened = OpenRelative(root, name, {.access = FILE_READ_ATTRIBUTES}, "lstat", path);
  }
  if (!opened.ok()) return opened.error();
  ASSIGN_OR_RETURN(FileInfo info, InfoOnVolume(opened->get(), volume, path));
  if (IsRealDirectory(info)) {
    ASSIGN_OR_RETURN(DWORD own, VolumeOfHandle(opened->get(), path));
    info.identity.device = own;
  }
  return info;
}

base::Status DeleteOpenEntry(HANDLE handle, std::string_view path) {
  DispositionInfoEx posix{kDispositionDelete | kDispositionPosixSemantics | kDispositionIgnoreReadOnly};
  if (::SetFileInformationByHandle(handle, kDispositionInfoEx, &posix, sizeof posix)) return base::Ok();
  const DWORD code = ::GetLastError();
  // Older systems, other file systems and Wine know only the removal at the last close.
  if (code != ERROR_INVALID_PARAMETER && code != ERROR_NOT_SUPPORTED && code != ERROR_INVALID_FUNCTION) {
    return SystemError("remove", path, code);
  }
  FILE_BASIC_INFO basic{};
  if (::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) &&
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic)) return LastError("remove", path);
  }
  FILE_DISPOSITION_INFO classic{TRUE};
  if (!::SetFileInformationByHandle(handle, FileDispositionInfo, &classic, sizeof classic)) {
    return LastError("remove", path);
  }
  return base::Ok();
}

base::Status RemoveOpenTree(HANDLE handle, std::string_view path) {
  ASSIGN_OR_RETURN(FileInfo info, KindOfHandle(handle, path));
  if (IsRealDirectory(info)) {
    ASSIGN_OR_RETURN(UniqueHandle listing, OpenRelative(handle, L"", {.access = FILE_LIST_DIRECTORY, .options = kDirectoryOnly},
                                                        "read directory", path));
    std::vector<std::wstring> names;
    RETURN_IF_ERROR(ForEachListed(listing.get(), path, [&](std::wstring_view name, DWORD) { names.emplace_back(name); }));
    for (const std::wstring& name : names) {
      RETURN_IF_ERROR(RemoveTreeBelow(handle, name, std::string(path) + "\\" + Narrow(name)));
    }
  }
  return DeleteOpenEntry(handle, path);
}

base::Status RemoveTreeBelow(HANDLE parent, std::wstring_view name, std::string_view path) {
  // An empty name would open the parent itself.
  if (name.empty()) return PathError("remove", path, kInvalidArgument);
  auto opened = OpenRelative(parent, name, {.access = kRemoveAccess}, "remove", path);
  if (!opened.ok()) return opened.error().Is(kNotExist) ? base::Ok() : base::Status(opened.error());
  return RemoveOpenTree(opened->get(), path);
}

base::Status RenameOpenEntry(HANDLE handle, HANDLE root, std::wstring_view to, bool replace, std::string_view path) {
  if (to.size() > 32000) return PathError("rename", path, kInvalidArgument);
  const std::size_t name_bytes = to.size() * sizeof(wchar_t);
  std::vector<char> buffer(sizeof(FILE_RENAME_INFORMATION) + name_bytes);
  auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  rename->ReplaceIfExists = replace ? TRUE : FALSE;
  rename->RootDirectory = root;
  rename->FileNameLength = static_cast<ULONG>(name_bytes);
  std::memcpy(rename->FileName, to.data(), name_bytes);
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = ::NtSetInformationFile(handle, &io, rename, static_cast<ULONG>(buffer.size()),
                                                 static_cast<FILE_INFORMATION_CLASS>(10));  // FileRenameInformation
  if (status < 0) return NtError("rename", path, status);
  return base::Ok();
}

base::Result<std::vector<DirEntry>> ListOpenDirectory(HANDLE handle, std::string_view path) {
  std::vector<DirEntry> entries;
  RETURN_IF_ERROR(ForEachListed(handle, path, [&](std::wstring_view name, DWORD attributes) {
    entries.push_back({Narrow(name), TypeOfAttributes(attributes)});
  }));
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// A directory's entries are flushed through a handle that may write it. NTFS journals them
// itself and some file systems (and Wine) refuse the flush of a directory: what is flushed is
// flushed, and a refusal leaves the journal's promise.
void FlushDirectory(HANDLE handle) {
  auto writable = OpenRelative(handle, L"", {.access = GENERIC_WRITE, .options = kDirectoryOnly}, "sync", "");
  if (writable.ok()) ::FlushFileBuffers(writable->get());
}

}  // namespace platform::windows
