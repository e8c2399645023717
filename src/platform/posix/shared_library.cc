// Loading libraries through the dynamic loader. RTLD_NOW binds every function of the library and
// of what it needs at load time, so a missing function fails the load instead of a later call,
// and the first call after a load made in the background does not stop to bind anything.
// RTLD_LOCAL keeps the library's names out of the program's global scope.
#include "platform/shared_library.h"

#include <dlfcn.h>

#include "platform/error.h"
#include "platform/path_policy.h"

#ifdef MORVANE_TEST_HOOKS
#include "platform/env.h"
#endif

namespace platform {
namespace {

// The loader's own reason for the last failure of this thread.
std::string LoaderReason() {
  const char* reason = ::dlerror();
  return reason != nullptr ? reason : "unknown reason";
}

}  // namespace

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
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return base::Error::Tagged(kUnavailable, "load library: " + LoaderReason());
  return SharedLibrary(handle, path);
}

base::Result<void*> SharedLibrary::Function(const char* name) const {
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) {
    return base::Error::Tagged(kUnavailable, "library " + path_ + " has no function " + name);
  }
  return address;
}

}  // namespace platform
