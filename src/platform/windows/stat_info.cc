// Handle information as FileInfo.
#include "platform/windows/stat_info.h"

#include <winternl.h>

#include <chrono>
#include <cstdint>
#include <ratio>

#include "platform/windows/security.h"
#include "platform/windows/system_error.h"

namespace platform::windows {
namespace {

// File times count 100-nanosecond steps from 1601-01-01; the system clock counts from 1970-01-01.
constexpr std::uint64_t kFileTimeToUnixEpoch = 116444736000000000ULL;

std::chrono::system_clock::time_point TimeOf(const LARGE_INTEGER& time) {
  const auto since_epoch = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>(
      time.QuadPart - static_cast<std::int64_t>(kFileTimeToUnixEpoch));
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

// Sets the kind of `info` from the attributes of the entry open at `handle` and, for a reparse
// point, its tag.
void SetKind(HANDLE handle, DWORD attributes, DWORD reparse_tag, FileInfo& info) {
  info.reparse_point = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    info.type = FileType::kOther;
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info.type = FileType::kDirectory;
  } else {
    info.type = FileType::kRegular;
  }
  if (info.reparse_point && reparse_tag == IO_REPARSE_TAG_SYMLINK) info.type = FileType::kSymlink;
}

}  // namespace

Mode ModeOfAttributes(DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return 0700;
  return (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0400 : 0600;
}

DWORD AttributesWithMode(DWORD attributes, Mode mode) {
  if ((mode & 0200) != 0) return attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  return attributes | FILE_ATTRIBUTE_READONLY;
}

base::Result<DWORD> VolumeOfHandle(HANDLE handle, std::string_view path) {
  DWORD serial = 0;
  if (!::GetVolumeInformationByHandleW(handle, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) {
    return LastError("stat", path);
  }
  return serial;
}

base::Result<DWORD> KeptVolume(HANDLE handle, std::optional<std::uint32_t>& known, std::string_view path) {
  if (!known) {
    ASSIGN_OR_RETURN(DWORD volume, VolumeOfHandle(handle, path));
    known = volume;
  }
  return *known;
}

base::Result<FileInfo> InfoOfHandle(HANDLE handle, std::string_view path) {
  ASSIGN_OR_RETURN(DWORD volume, VolumeOfHandle(handle, path));
  return InfoOnVolume(handle, volume, path);
}

// The status is read in the parts that leave the volume alone: the attributes and times, the size
// and links, and the file system's own number for the file.
base::Result<FileInfo> InfoOnVolume(HANDLE handle, DWORD volume, std::string_view path) {
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
      !::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard)) {
    return LastError("stat", path);
  }
  FILE_INTERNAL_INFORMATION internal{};
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = ::NtQueryInformationFile(handle, &io, &internal, sizeof internal, FileInternalInformation);
  if (status < 0) return SystemError("stat", path, ::RtlNtStatusToDosError(status));
  const DWORD attributes = basic.FileAttributes;
  DWORD reparse_tag = 0;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    // A tag that cannot be read leaves a reparse point of no known kind.
    if (::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) reparse_tag = tag.ReparseTag;
  }
  FileInfo info;
  SetKind(handle, attributes, reparse_tag, info);
  info.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  info.mode = ModeOfAttributes(attributes);
  info.link_count = standard.NumberOfLinks;
  info.identity = {volume, static_cast<std::uint64_t>(internal.IndexNumber.QuadPart)};
  info.mtime = TimeOf(basic.LastWriteTime);
  // A handle that may not read the descriptor tells nothing of the owner: taken as somebody
  // else's, changeable by others, which no check of the program accepts.
  auto access = AccessOfHandle(handle, path);
  info.uid = access.ok() ? access->owner : kOwnerOther;
  if (!access.ok() || access->others_may_write) info.mode |= 022;
  return info;
}

base::Result<FileInfo> KindOfHandle(HANDLE handle, std::string_view path) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) return LastError("stat", path);
  FileInfo info;
  SetKind(handle, tag.FileAttributes, tag.ReparseTag, info);
  return info;
}

base::Status SetHandleAttributes(HANDLE handle, std::string_view path, DWORD attributes) {
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) return LastError("chmod", path);
  // Zero would mean "leave as is"; a file with no attribute at all is a normal one.
  basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  if (!::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic)) return LastError("chmod", path);
  return base::Ok();
}

base::Status KeepReadOnly(HANDLE handle, std::string_view path, Mode mode) {
  if ((mode & 0200) != 0) return base::Ok();
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) return LastError("create", path);
  if ((basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) return base::Ok();
  return SetHandleAttributes(handle, path, basic.FileAttributes | FILE_ATTRIBUTE_READONLY);
}

}  // namespace platform::windows
