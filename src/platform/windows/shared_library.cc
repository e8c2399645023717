// Loading libraries with LoadLibraryExW from the absolute path alone: the libraries it needs in
// turn are looked for in its own folder and the system's, never in the working directory.
#include "platform/shared_library.h"

#include <windows.h>

#include "platform/error.h"
#include "platform/path_policy.h"
#include "platform/windows/system_error.h"

#ifdef MORVANE_TEST_HOOKS
#include "platform/env.h"
#endif

namespace platform {

base::Result<SharedLibrary> SharedLibrary::Load(const std::string& path) {
  const PathPolicy& policy = NativePolicy();
  if (!policy.IsAbsolute(path)) {
    return base::Error::Tagged(kInvalidArgument, "load library " + path + ": not an absolute path");
  }
#ifdef MORVANE_TEST_HOOKS
  if (auto missing = Getenv("MORVANE_TEST_MISSING_LIBRARIES"); missing && !missing->empty()) {
    const std::string name = policy.Base(path);
    if ((":" + *missing + ":").find(":" + name + ":") != std::string::npos) {
      return base::Error::Tagged(kUnavailable, "load library: " + name + ": missing (test hook)");
    }
  }
#endif
  ASSIGN_OR_RETURN(std::wstring wide, windows::WideWin32Path("load library", path));
  HMODULE module =
      ::LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return base::Error::Join(kUnavailable, windows::LastError("load library", path));
  return SharedLibrary(reinterpret_cast<void*>(module), path);
}

base::Result<void*> SharedLibrary::Function(const char* name) const {
  FARPROC address = ::GetProcAddress(static_cast<HMODULE>(handle_), name);
  if (address == nullptr) {
    return base::Error::Tagged(kUnavailable, "library " + path_ + " has no function " + name);
  }
  return reinterpret_cast<void*>(address);
}

}  // namespace platform
