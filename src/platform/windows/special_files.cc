// The Windows side of the entries tests make, and of the scratch directory. Symbolic links need a
// privilege or developer mode on Windows, and Wine only pretends to make them; named pipes live
// in their own namespace, not in a folder.
#include "platform/special_files.h"

#include <windows.h>
#undef CreateHardLink  // the wide call's macro, of the same name as ours

#include <random>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/path_policy.h"
#include "platform/windows/system_error.h"
#include "platform/windows/wide_text.h"

namespace platform {

using windows::LastError;

base::Status CreateSymlink(const std::string&, const std::string& link) {
  return windows::NotYetSupported("symlink " + link);
}

base::Status CreateFifo(const std::string& path) { return windows::NotYetSupported("mkfifo " + path); }

base::Status CreateHardLink(const std::string& existing, const std::string& link) {
  ASSIGN_OR_RETURN(std::wstring wide_existing, windows::WidePath("link", existing));
  ASSIGN_OR_RETURN(std::wstring wide_link, windows::WidePath("link", link));
  if (!::CreateHardLinkW(wide_link.c_str(), wide_existing.c_str(), nullptr)) return LastError("link", link);
  return base::Ok();
}

namespace {

base::Result<std::string> SystemTempDirectory() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, buffer);
  if (length == 0 || length > MAX_PATH) return LastError("temporary directory");
  return NativePolicy().Clean(windows::Narrow(std::wstring_view(buffer, length)));
}

}  // namespace

base::Result<std::string> MakeTempDirectory(std::string_view prefix, std::string_view given_base) {
  std::string base(given_base);
  if (base.empty() || !NativePolicy().IsAbsolute(base)) {
    ASSIGN_OR_RETURN(base, SystemTempDirectory());
  }
  thread_local std::mt19937_64 generator{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    const std::string path = NativePolicy().Join({base, std::string(prefix) + std::to_string(generator() % 1000000000)});
    ASSIGN_OR_RETURN(std::wstring wide, windows::WidePath("mkdtemp", path));
    // The directory inherits its parent's access list: the user's own temporary folder is private.
    if (::CreateDirectoryW(wide.c_str(), nullptr)) return path;
    if (::GetLastError() != ERROR_ALREADY_EXISTS || attempt >= 100) return LastError("mkdtemp", path);
  }
}

}  // namespace platform
