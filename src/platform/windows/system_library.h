// The system's own libraries beyond kernel32, bound by name when a program first needs them:
// loaded from the system directory alone (never from the program's folder, the working directory
// or PATH), so that a program maps only what it uses, and `artifact` never loads the shell, COM
// or the Windows Runtime that only the notifier needs.
#pragma once

#include <string_view>

#include "base/result.h"
#include "platform/shared_library.h"

namespace platform::windows {

// The library `name` (such as "ole32.dll") of the system directory, loaded once per process.
// kUnavailable when the system has none.
base::Result<const SharedLibrary*> SystemLibrary(std::string_view name);

// The function `function` of the system library `library`, typed as the caller declares it.
template <class F>
base::Result<F*> SystemFunction(std::string_view library, const char* function) {
  ASSIGN_OR_RETURN(const SharedLibrary* loaded, SystemLibrary(library));
  F* slot = nullptr;
  RETURN_IF_ERROR(loaded->Resolve(function, slot));
  return slot;
}

}  // namespace platform::windows
