// The Windows side of File and of the no-follow opens. Every open names the entry itself
// (FILE_FLAG_OPEN_REPARSE_POINT), so a link or any other reparse point is seen as what it is and
// refused, never followed. Files are shared for reading, writing and deletion, as POSIX files
// are: a file open here can still be replaced or removed by a rename elsewhere.
#include "platform/file.h"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/error.h"
#include "platform/windows/handle.h"
#include "platform/windows/security.h"
#include "platform/windows/stat_info.h"
#include "platform/windows/system_error.h"

namespace platform {

using windows::kShareAll;
using windows::LastError;
using windows::PathError;

File::File(NativeHandle handle, std::string path) : handle_(handle), path_(std::move(path)) {}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)), path_(std::move(other.path_)), volume_(other.volume_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    base::ConsumeError(Close());  // as in the destructor
    handle_ = std::exchange(other.handle_, kInvalid);
    path_ = std::move(other.path_);
    volume_ = other.volume_;
  }
  return *this;
}

// A file that must be known to be written is closed with Close(), which reports; here the handle
// only goes back to the system.
File::~File() { base::ConsumeError(Close()); }

bool File::is_open() const { return handle_ != kInvalid; }

base::Result<std::size_t> File::Read(std::span<char> buffer) {
  DWORD read = 0;
  const DWORD size = buffer.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buffer.size());
  if (!::ReadFile(handle_, buffer.data(), size, &read, nullptr)) {
    // The writer of a pipe went away: the end of what it sent.
    if (::GetLastError() == ERROR_BROKEN_PIPE || ::GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
    return LastError("read", path_);
  }
  return static_cast<std::size_t>(read);
}

base::Status File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    DWORD written = 0;
    const DWORD size = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    if (!::WriteFile(handle_, data.data(), size, &written, nullptr)) return LastError("write", path_);
    if (written == 0) return base::Error::New("write " + path_ + ": short write");
    data.remove_prefix(written);
  }
  return base::Ok();
}

base::Status File::Seek(std::uint64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(handle_, to, nullptr, FILE_BEGIN)) return LastError("seek", path_);
  return base::Ok();
}

base::Status File::Truncate(std::uint64_t size) {
  // Sets the end without moving the position, as ftruncate does.
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFileInformationByHandle(handle_, FileEndOfFileInfo, &end, sizeof end)) return LastError("truncate", path_);
  return base::Ok();
}

base::Status File::Sync() {
  if (!::FlushFileBuffers(handle_)) return LastError("sync", path_);
  return base::Ok();
}

base::Result<FileInfo> File::Stat() const {
  ASSIGN_OR_RETURN(DWORD volume, windows::KeptVolume(handle_, volume_, path_));
  return windows::InfoOnVolume(handle_, volume, path_);
}

base::Status File::Chmod(Mode mode) {
  // A handle of the same file that may set its descriptor; the right to take it over only where
  // the user has it.
  constexpr DWORD kAccess = FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | READ_CONTROL | WRITE_DAC;
  constexpr DWORD kFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
  windows::UniqueHandle reopened(::ReOpenFile(handle_, kAccess | WRITE_OWNER, kShareAll, kFlags));
  if (!reopened) reopened = windows::UniqueHandle(::ReOpenFile(handle_, kAccess, kShareAll, kFlags));
  if (!reopened) return LastError("chmod", path_);
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(reopened.get(), FileBasicInfo, &basic, sizeof basic)) {
    return LastError("chmod", path_);
  }
  RETURN_IF_ERROR(
      windows::SetHandleAttributes(reopened.get(), path_, windows::AttributesWithMode(basic.FileAttributes, mode)));
  return windows::ApplyMode(reopened.get(), path_, mode, false);
}

base::Status File::Close() {
  if (handle_ == kInvalid) return base::Ok();
  HANDLE handle = std::exchange(handle_, kInvalid);
  volume_.reset();
  if (!::CloseHandle(handle)) return LastError("close", path_);
  return base::Ok();
}

namespace {

// Opens the entry itself and insists on a regular file. A directory opens too (backup
// semantics), so that it is refused as not regular rather than as a denied access.
base::Result<File> OpenRegular(const std::string& path, DWORD access, DWORD disposition, DWORD attributes,
                               SECURITY_ATTRIBUTES* security = nullptr) {
  ASSIGN_OR_RETURN(std::wstring wide, windows::WidePath("open", path));
  HANDLE handle = ::CreateFileW(wide.c_str(), access | FILE_READ_ATTRIBUTES, kShareAll, security, disposition,
                                attributes | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastError("open", path);
  File file(handle, path);
  ASSIGN_OR_RETURN(FileInfo info, file.Stat());
  if (IsReparsePoint(info)) return PathError("open", path, kIsLink);
  if (info.type != FileType::kRegular) return PathError("open", path, kNotRegular);
  return file;
}

DWORD CreationAttributes(Mode mode) { return windows::AttributesWithMode(FILE_ATTRIBUTE_NORMAL, mode); }

}  // namespace

base::Result<File> OpenRegularNoFollow(const std::string& path) {
  return OpenRegular(path, GENERIC_READ, OPEN_EXISTING, 0);
}

base::Result<File> OpenRegularNoFollowForWrite(const std::string& path) {
  return OpenRegular(path, GENERIC_READ | GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, OPEN_EXISTING, 0);
}

base::Result<File> OpenOrCreateNoFollow(const std::string& path, Mode mode) {
  return OpenRegular(path, GENERIC_READ | GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, OPEN_ALWAYS,
                     CreationAttributes(mode), windows::CreationSecurity(mode, false));
}

base::Result<File> CreateExclusive(const std::string& path, Mode mode) {
  ASSIGN_OR_RETURN(std::wstring wide, windows::WidePath("create", path));
  // CREATE_NEW fails on any existing entry, a link included, and never follows one.
  HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, kShareAll,
                                windows::CreationSecurity(mode, false), CREATE_NEW, CreationAttributes(mode) | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastError("create", path);
  File file(handle, path);
  RETURN_IF_ERROR(windows::KeepReadOnly(handle, path, mode));
  return file;
}

// Windows keeps no anonymous memory file a program can be started from. The sealed form of a file
// here is the file itself opened again without write or delete sharing: the open fails while
// anyone holds it for writing, and while it is held nobody can write it, delete it or rename it,
// so the path names these very bytes until the hold ends. A program
// is started from that path (Spawn with program_file), which the loader opens for reading.
base::Result<File> SealedCopy(File& source, std::uint64_t cap) {
  constexpr std::string_view kOperation = "seal";
  ASSIGN_OR_RETURN(FileInfo before, source.Stat());
  ASSIGN_OR_RETURN(std::wstring wide, windows::WidePath(kOperation, source.path()));
  HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // Someone holds it for writing or deletion: it may change, so it cannot be sealed.
    if (::GetLastError() == ERROR_SHARING_VIOLATION) return PathError(kOperation, source.path(), kChanged);
    return LastError(kOperation, source.path());
  }
  File sealed(handle, source.path());
  ASSIGN_OR_RETURN(FileInfo held, sealed.Stat());
  if (!SameFileState(before, held) || !IsRegular(held)) return PathError(kOperation, source.path(), kChanged);
  LARGE_INTEGER position{};
  if (!::SetFilePointerEx(source.native_handle(), LARGE_INTEGER{}, &position, FILE_CURRENT)) {
    return LastError(kOperation, source.path());
  }
  const auto from = static_cast<std::uint64_t>(position.QuadPart);
  if (held.size - std::min(from, held.size) > cap) return PathError(kOperation, source.path(), kTooLarge);
  RETURN_IF_ERROR(sealed.Seek(from));
  return sealed;
}

}  // namespace platform
