#include "support/windows/file_access.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <cstring>
#include <vector>

#include "platform/windows/wide_text.h"

namespace support {

bool LetEveryoneChange(const std::string& path) {
  std::optional<std::wstring> wide = platform::windows::Widen(path);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!wide.has_value() || !::ConvertStringSecurityDescriptorToSecurityDescriptorW(
                               L"D:(A;;FA;;;SY)(A;;FA;;;WD)", SDDL_REVISION_1, &descriptor, nullptr)) {
    return false;
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  bool changed = ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) &&
                 ::SetNamedSecurityInfoW(wide->data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                         dacl, nullptr) == ERROR_SUCCESS;
  ::LocalFree(descriptor);
  return changed;
}

bool MakeJunction(const std::string& path, const std::string& target) {
  const std::optional<std::wstring> wide_path = platform::windows::Widen(path);
  const std::optional<std::wstring> print = platform::windows::Widen(target);
  if (!wide_path.has_value() || !print.has_value()) return false;
  const std::wstring substitute = L"\\??\\" + *print;
  // The mount point's reparse data: tag, data length, reserved, then the offsets and lengths (in
  // bytes) of the two names in the buffer that follows, each ending in a NUL.
  const auto name_bytes = static_cast<WORD>((substitute.size() + 1 + print->size() + 1) * sizeof(wchar_t));
  std::vector<char> data(16 + name_bytes, '\0');
  auto put = [&data](std::size_t at, auto value) { std::memcpy(data.data() + at, &value, sizeof value); };
  put(0, static_cast<DWORD>(IO_REPARSE_TAG_MOUNT_POINT));
  put(4, static_cast<WORD>(8 + name_bytes));
  put(8, WORD{0});
  put(10, static_cast<WORD>(substitute.size() * sizeof(wchar_t)));
  put(12, static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t)));
  put(14, static_cast<WORD>(print->size() * sizeof(wchar_t)));
  std::memcpy(data.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(data.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print->c_str(),
              (print->size() + 1) * sizeof(wchar_t));
  HANDLE directory = ::CreateFileW(wide_path->c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (directory == INVALID_HANDLE_VALUE) return false;
  DWORD returned = 0;
  const bool made = ::DeviceIoControl(directory, FSCTL_SET_REPARSE_POINT, data.data(), static_cast<DWORD>(data.size()),
                                      nullptr, 0, &returned, nullptr);
  ::CloseHandle(directory);
  return made;
}

}  // namespace support
