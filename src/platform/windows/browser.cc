// Handing a URL to the user's browser: the shell opens it with the handler registered for its
// scheme. The shell would just as well start a program or open a document named by the same
// string, so only an http(s) URL is handed on, whatever the caller checked before.
#include <windows.h>
#include <shellapi.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/browser.h"
#include "platform/error.h"
#include "platform/windows/system_error.h"
#include "platform/windows/wide_text.h"

namespace platform {
namespace {

bool StartsWithFolded(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool IsWebUrl(std::string_view url) {
  return (StartsWithFolded(url, "https://") || StartsWithFolded(url, "http://")) &&
         url.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

}  // namespace

// The shell finds the handler itself: there is no opener program to look for.
std::span<const std::string> DefaultBrowserOpenerDirs() { return {}; }

base::Status OpenUrlInBrowser(const base::Context& ctx, const std::string& url, std::span<const std::string>) {
  if (!IsWebUrl(url)) return windows::PathError("open url", url, kInvalidArgument);
  if (auto err = ctx.Err()) return *err;
  std::optional<std::wstring> wide = windows::Widen(url);
  if (!wide.has_value()) return windows::PathError("open url", url, kInvalidArgument);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  // Returns once the handler was started (no asynchronous hand-over left behind on this thread),
  // and reports a failure as an error here rather than in a dialog.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = wide->c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) return windows::LastError("open url", url);
  return base::Ok();
}

}  // namespace platform
