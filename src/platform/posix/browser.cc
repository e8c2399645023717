// xdg-open, found in fixed system directories.
#include "platform/browser.h"

#include <unistd.h>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/posix/system_error.h"
#include "platform/process.h"

namespace platform {
namespace {

constexpr std::string_view kOpener = "xdg-open";
constexpr std::chrono::milliseconds kOpenerWatch{3000};

base::Result<std::string> FindOpener(std::span<const std::string> dirs) {
  for (const std::string& dir : dirs) {
    std::string candidate = dir + "/" + std::string(kOpener);
    auto info = Stat(candidate);
    if (info.ok() && info->type == FileType::kRegular && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return posix::PathError("find", kOpener, kNotExist);
}

}  // namespace

std::span<const std::string> DefaultBrowserOpenerDirs() {
  static const std::string kDirs[] = {"/usr/bin", "/usr/local/bin", "/bin"};
  return kDirs;
}

base::Status OpenUrlInBrowser(const base::Context& ctx, const std::string& url,
                              std::span<const std::string> opener_dirs) {
  if (url.empty() || url[0] == '-' || url.find('\0') != std::string::npos) {
    return posix::PathError("open url", url, kInvalidArgument);
  }
  if (auto err = ctx.Err()) return *err;
  ASSIGN_OR_RETURN(std::string opener, FindOpener(opener_dirs));
  SpawnOptions options;
  options.program = opener;
  options.argv = {std::string(kOpener), url};
  // An opener with nothing to hand the URL to (no desktop, no browser) says so at once by its
  // exit code; one that is still busy a moment later is taken to have found a browser.
  return StartDetached(options, kOpenerWatch);
}

}  // namespace platform
