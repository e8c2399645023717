// Handing a URL to the user's browser (the shell's default handler, not written yet).
#include "platform/browser.h"

#include "platform/windows/system_error.h"

namespace platform {

std::span<const std::string> DefaultBrowserOpenerDirs() { return {}; }

base::Status OpenUrlInBrowser(const base::Context& ctx, const std::string&, std::span<const std::string>) {
  if (auto err = ctx.Err()) return *err;
  return windows::NotYetSupported("open browser");
}

}  // namespace platform
