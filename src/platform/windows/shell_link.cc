// Shell links as .lnk files through the shell link object and its property store: not written yet.
#include "platform/shell_link.h"

#include "platform/windows/system_error.h"

namespace platform {

base::Status WriteShellLink(const std::string& path, const ShellLink&, std::string_view) {
  return windows::NotYetSupported("write shortcut " + path);
}

base::Result<ShellLink> ReadShellLink(const std::string& path) {
  return windows::NotYetSupported("read shortcut " + path);
}

}  // namespace platform
