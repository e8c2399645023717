// Executables on Windows: PE images named "<name>.exe", whose publisher signature is checked
// with Authenticode (WinVerifyTrust of wintrust.dll, bound from the system directory).
#include "platform/executable.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/error.h"
#include "platform/windows/declarations.h"
#include "platform/windows/system_library.h"
#include "platform/windows/system_error.h"

namespace platform {
namespace {

// The DOS header's "MZ" and the offset of the PE header at 0x3C; the PE header's "PE\0\0", then
// the file header (20 bytes: the machine first) and the optional header, whose magic tells a
// 64-bit image. The offset is taken only within the first kHeaderBytes.
constexpr std::size_t kHeaderBytes = 4096;
constexpr std::size_t kPeOffsetField = 0x3C;
constexpr std::size_t kFileHeaderBytes = 20;
constexpr std::size_t kOptionalHeaderSizeField = 16;  // within the file header
constexpr std::uint16_t kMachineAmd64 = 0x8664;
constexpr std::uint16_t kMagicPe32Plus = 0x20B;

// WINTRUST_ACTION_GENERIC_VERIFY_V2, and the values of the trust data this check fills in: no
// user interface, no revocation check (a check offline must not fail on it), a file, and URLs
// only from the cache.
constexpr GUID kGenericVerifyV2 = {0x00AAC56B, 0xCD44, 0x11D0, {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};
constexpr DWORD kNoUserInterface = 2;
constexpr DWORD kNoRevocationCheck = 0;
constexpr DWORD kChoiceFile = 1;
constexpr DWORD kActionVerify = 1;
constexpr DWORD kActionClose = 2;
constexpr DWORD kCacheOnlyWithoutRevocation = 0x1010;

using WinVerifyTrustFunction = LONG WINAPI(HWND, GUID*, void*);
std::uint32_t Little32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

std::uint16_t Little16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

}  // namespace

std::string ExecutableFileName(std::string_view windows_name) { return std::string(windows_name); }

bool IsX64Executable(std::string_view image) {
  if (image.size() < kPeOffsetField + 4 || image.substr(0, 2) != "MZ") return false;
  const std::uint32_t pe = Little32(image, kPeOffsetField);
  const std::size_t file_header = std::size_t{pe} + 4;
  const std::size_t optional_header = file_header + kFileHeaderBytes;
  if (pe > kHeaderBytes || optional_header + 2 > kHeaderBytes || image.size() < optional_header + 2) return false;
  if (image.substr(pe, 4) != std::string_view("PE\0\0", 4)) return false;
  return Little16(image, file_header) == kMachineAmd64 &&
         Little16(image, file_header + kOptionalHeaderSizeField) >= 2 && Little16(image, optional_header) == kMagicPe32Plus;
}

std::size_t ExecutableHeaderBytes() { return kHeaderBytes; }

base::Status VerifyExecutableSignature(const std::string& path) {
  constexpr std::string_view kOperation = "verify signature of";
  ASSIGN_OR_RETURN(std::wstring wide, windows::WideWin32Path(kOperation, path));
  ASSIGN_OR_RETURN(auto* verify, windows::SystemFunction<WinVerifyTrustFunction>("wintrust.dll", "WinVerifyTrust"));
  windows::TrustFileInfo file{sizeof(windows::TrustFileInfo), wide.c_str(), nullptr, nullptr};
  windows::TrustData data{};
  data.size = sizeof data;
  data.ui_choice = kNoUserInterface;
  data.revocation_checks = kNoRevocationCheck;
  data.union_choice = kChoiceFile;
  data.file = &file;
  data.state_action = kActionVerify;
  data.provider_flags = kCacheOnlyWithoutRevocation;
  GUID action = kGenericVerifyV2;
  const LONG trusted = verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  // The verification state is released whatever the answer was.
  data.state_action = kActionClose;
  verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  if (trusted != 0) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(trusted));
    return base::Error::Tagged(kUnavailable, std::string(kOperation) + " " + path + ": not trusted (" + code + ")");
  }
  return base::Ok();
}

std::vector<std::string> HelperSessionVariables() { return {}; }

}  // namespace platform
