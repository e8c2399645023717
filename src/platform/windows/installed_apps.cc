// Known folders from the shell, and the installed app packages of a family from the package
// queries. Those queries come from kernel32 by name at the first call, so a system without them
// (Wine among them) answers that it has no packages instead of failing to load the program.
#include "platform/installed_apps.h"

#include <windows.h>
// Windows' own headers: the shell's folder query and its folder ids.
#include <knownfolders.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/path_policy.h"
#include "platform/windows/system_error.h"
#include "platform/windows/wide_text.h"

namespace platform {

namespace {

using GetPackagesByPackageFamilyFn = LONG(WINAPI*)(PCWSTR, UINT32*, PWSTR*, UINT32*, WCHAR*);
using GetPackagePathByFullNameFn = LONG(WINAPI*)(PCWSTR, UINT32*, PWSTR);

template <class Fn>
Fn Kernel32Function(const char* name) {
  const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(kernel32, name)));
}

}  // namespace

base::Result<std::string> KnownFolderPath(KnownFolder folder, const EnvLookup&) {
  const KNOWNFOLDERID* id = nullptr;
  switch (folder) {
    case KnownFolder::kProgramFiles:
      id = &FOLDERID_ProgramFiles;
      break;
    case KnownFolder::kUserProgramFiles:
      id = &FOLDERID_UserProgramFiles;
      break;
    case KnownFolder::kLocalAppData:
      id = &FOLDERID_LocalAppData;
      break;
  }
  if (id == nullptr) return kUnavailable;
  PWSTR path = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(*id, KF_FLAG_DONT_VERIFY, nullptr, &path);
  if (FAILED(result) || path == nullptr) {
    if (path != nullptr) ::CoTaskMemFree(path);
    // A shell that does not know the per-user program folder (Wine's) has it where Windows puts
    // it by default.
    if (folder == KnownFolder::kUserProgramFiles) {
      ASSIGN_OR_RETURN(std::string local, KnownFolderPath(KnownFolder::kLocalAppData));
      return WindowsPolicy().Join({local, "Programs"});
    }
    return base::Error(kUnavailable).Wrap("known folder");
  }
  std::string narrow = windows::Narrow(path);
  ::CoTaskMemFree(path);
  if (narrow.empty()) return kUnavailable;
  return narrow;
}

base::Result<std::vector<std::string>> PackageFullNames(std::string_view family_name) {
  static const auto query = Kernel32Function<GetPackagesByPackageFamilyFn>("GetPackagesByPackageFamily");
  if (query == nullptr) return kUnavailable;
  auto family = windows::Widen(family_name);
  if (!family) return kUnavailable;
  // The list can grow between the call that sizes it and the one that fills it: asked again then.
  for (int attempt = 0; attempt < 4; ++attempt) {
    UINT32 count = 0;
    UINT32 length = 0;
    LONG code = query(family->c_str(), &count, nullptr, &length, nullptr);
    if (code == ERROR_SUCCESS && count == 0) return kUnavailable;
    if (code != ERROR_INSUFFICIENT_BUFFER && code != ERROR_SUCCESS) return kUnavailable;
    std::vector<PWSTR> names(count);
    std::wstring buffer(length, L'\0');
    code = query(family->c_str(), &count, names.data(), &length, buffer.data());
    if (code == ERROR_INSUFFICIENT_BUFFER) continue;
    if (code != ERROR_SUCCESS || count == 0) return kUnavailable;
    std::vector<std::string> full_names;
    for (UINT32 i = 0; i < count; ++i) full_names.push_back(windows::Narrow(names[i]));
    return full_names;
  }
  return kUnavailable;
}

base::Result<std::string> PackagePath(std::string_view full_name) {
  static const auto query = Kernel32Function<GetPackagePathByFullNameFn>("GetPackagePathByFullName");
  if (query == nullptr) return kUnavailable;
  auto name = windows::Widen(full_name);
  if (!name) return kUnavailable;
  for (int attempt = 0; attempt < 4; ++attempt) {
    UINT32 length = 0;
    LONG code = query(name->c_str(), &length, nullptr);
    if (code != ERROR_INSUFFICIENT_BUFFER || length == 0) return kUnavailable;
    std::wstring path(length, L'\0');
    code = query(name->c_str(), &length, path.data());
    if (code == ERROR_INSUFFICIENT_BUFFER) continue;
    if (code != ERROR_SUCCESS) return kUnavailable;
    path.resize(wcsnlen(path.c_str(), path.size()));
    if (path.empty()) return kUnavailable;
    return windows::Narrow(path);
  }
  return kUnavailable;
}

}  // namespace platform
