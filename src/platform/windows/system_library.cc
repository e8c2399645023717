// System libraries by name, loaded through SharedLibrary from the system directory's path.
#include "platform/windows/system_library.h"

#include <windows.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/path_policy.h"
#include "platform/windows/system_error.h"
#include "platform/windows/wide_text.h"

namespace platform::windows {
namespace {

base::Result<std::string> SystemDirectory() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const UINT length = ::GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    if (length == 0) return LastError("system directory");
    if (length < buffer.size()) {
      buffer.resize(length);
      return Narrow(buffer);
    }
    buffer.resize(length);
  }
}

}  // namespace

base::Result<const SharedLibrary*> SystemLibrary(std::string_view name) {
  // Loaded libraries stay loaded until the process ends, so the entries never move or go.
  static std::mutex mu;
  static std::map<std::string, SharedLibrary, std::less<>> loaded;
  std::lock_guard lock(mu);
  if (auto it = loaded.find(name); it != loaded.end()) return &it->second;
  ASSIGN_OR_RETURN(std::string directory, SystemDirectory());
  ASSIGN_OR_RETURN(SharedLibrary library, SharedLibrary::Load(NativePolicy().Join({directory, name})));
  return &loaded.emplace(std::string(name), std::move(library)).first->second;
}

}  // namespace platform::windows
