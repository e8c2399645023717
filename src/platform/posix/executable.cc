// Executables on ELF systems.
#include "platform/executable.h"

#include <elf.h>

#include <cstring>

#include "platform/error.h"
#include "platform/posix/system_error.h"

namespace platform {

std::string ExecutableFileName(std::string_view windows_name) {
  constexpr std::string_view kExtension = ".exe";
  if (windows_name.ends_with(kExtension)) windows_name.remove_suffix(kExtension.size());
  return std::string(windows_name);
}

bool IsX64Executable(std::string_view image) {
  Elf64_Ehdr header;
  if (image.size() < sizeof header) return false;
  std::memcpy(&header, image.data(), sizeof header);
  return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
         header.e_ident[EI_DATA] == ELFDATA2LSB && (header.e_type == ET_EXEC || header.e_type == ET_DYN) &&
         header.e_machine == EM_X86_64;
}

std::size_t ExecutableHeaderBytes() { return sizeof(Elf64_Ehdr); }

base::Status VerifyExecutableSignature(const std::string& path) {
  return posix::PathError("verify signature", path, kUnsupported);
}

std::vector<std::string> HelperSessionVariables() {
  return {"HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
          // What a browser started from a clicked notification needs of the session: the
          // display, the desktop whose opener to use, the person's browser, where programs are
          // registered.
          "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_CURRENT_DESKTOP", "BROWSER", "XDG_DATA_DIRS"};
}

}  // namespace platform
