// The Windows side of the entries tests make, and of the scratch directory. Symbolic links need a
// privilege or developer mode on Windows, and Wine only pretends to make them; named pipes live
// in their own namespace, not in a folder.
#include "platform/special_files.h"

#include <windows.h>

#include <random>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "platform/windows/system_error.h"
#include "platform/windows/wide_text.h"

// windows.h makes the name a macro for its own CreateHardLinkW; this file defines the layer's.
#undef CreateHardLink

namespace platform {

using windows::LastError;

base::Status CreateSymlink(const std::string& target, const std::string& link) {
  ASSIGN_OR_RETURN(std::wstring wide_target, windows::WidePath("symlink", target));
  ASSIGN_OR_RETURN(std::wstring wide_link, windows::WidePath("symlink", link));
  // A link to a directory is a directory link on Windows; the target decides when it exists
  // (relative to the link's folder, as the link will read it).
  const PathPolicy& policy = NativePolicy();
  const std::string resolved = policy.IsAbsolute(target) ? target : policy.Join({policy.Dir(link), target});
  auto seen = Stat(resolved);
  constexpr DWORD kDirectoryLink = 0x1;        // SYMBOLIC_LINK_FLAG_DIRECTORY
  constexpr DWORD kAllowUnprivileged = 0x2;    // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE (developer mode)
  const DWORD flags = kAllowUnprivileged | (seen.ok() && seen->type == FileType::kDirectory ? kDirectoryLink : 0);
  if (!::CreateSymbolicLinkW(wide_link.c_str(), wide_target.c_str(), flags)) return LastError("symlink", link);
  // Wine answers success and makes nothing.
  if (auto made = Lstat(link); !made.ok() || !IsReparsePoint(*made)) {
    return windows::NotYetSupported("symlink " + link);
  }
  return base::Ok();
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
