// Executables on Windows: PE images named "<name>.exe".
#include "platform/executable.h"

#include <cstdint>
#include <cstring>

#include "platform/windows/system_error.h"

namespace platform {
namespace {

// The DOS header's "MZ" and the offset of the PE header at 0x3C; the PE header's "PE\0\0" and
// the machine right after it. The offset is taken only within the first kHeaderBytes.
constexpr std::size_t kHeaderBytes = 4096;
constexpr std::size_t kPeOffsetField = 0x3C;
constexpr std::uint16_t kMachineAmd64 = 0x8664;

std::uint32_t Little32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

}  // namespace

std::string ExecutableFileName(std::string_view windows_name) { return std::string(windows_name); }

bool IsX64Executable(std::string_view image) {
  if (image.size() < kPeOffsetField + 4 || image.substr(0, 2) != "MZ") return false;
  const std::uint32_t pe = Little32(image, kPeOffsetField);
  if (pe > kHeaderBytes - 6 || image.size() < pe + 6) return false;
  if (image.substr(pe, 4) != std::string_view("PE\0\0", 4)) return false;
  const auto machine = static_cast<std::uint16_t>(static_cast<unsigned char>(image[pe + 4]) |
                                                  (static_cast<unsigned char>(image[pe + 5]) << 8));
  return machine == kMachineAmd64;
}

std::size_t ExecutableHeaderBytes() { return kHeaderBytes; }

base::Status VerifyExecutableSignature(const std::string& path) {
  return windows::NotYetSupported("verify signature of " + path);
}

std::vector<std::string> HelperSessionVariables() { return {}; }

}  // namespace platform
