#include "support/windows/file_access.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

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

}  // namespace support
