// Libraries the program loads when it first needs them rather than before it starts. The HTTP
// stack and the desktop's secret-store client bring dozens of libraries with them, and mapping
// and relocating those at every start would cost more than answering a host's first requests;
// their users load them through this seam instead (LoadLibraryEx and GetProcAddress would stand
// here on Windows).
//
// A library is named by an absolute path fixed when the program is built: nothing in the
// environment or the working directory decides which file is loaded. The libraries it needs in
// turn are found as the system finds those of any program. A loaded library stays loaded until
// the process ends; GLib-based libraries cannot be unloaded safely, and nothing here needs to.
#pragma once

#include <string>

#include "base/result.h"

namespace platform {

class SharedLibrary {
 public:
  // Fails with kInvalidArgument for a relative path, and with kUnavailable (the system's reason in
  // the text) when the file is missing or cannot be loaded with everything it needs.
  //
  // In builds with the test hooks, a library whose file name is in MORVANE_TEST_MISSING_LIBRARIES
  // (names separated by ':') is not loaded and fails as a missing one does, so tests can show
  // what the program does on a system without it.
  static base::Result<SharedLibrary> Load(const std::string& path);

  // The address of the exported function `name`; kUnavailable when the library has none.
  base::Result<void*> Function(const char* name) const;

  // Looks up `name` and stores it in `slot`, typed as the caller declared it.
  template <class F>
  base::Status Resolve(const char* name, F*& slot) const {
    ASSIGN_OR_RETURN(void* address, Function(name));
    slot = reinterpret_cast<F*>(address);
    return base::Ok();
  }

 private:
  SharedLibrary(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}

  void* handle_;
  std::string path_;
};

}  // namespace platform
