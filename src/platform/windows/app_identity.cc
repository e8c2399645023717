// The process's explicit application user model id, through shell32.dll bound at first use, and
// the user's Start-menu programs folder.
#include "platform/app_identity.h"

#include <windows.h>

#include "platform/app_dirs.h"
#include "platform/error.h"
#include "platform/path_policy.h"
#include "platform/windows/com.h"
#include "platform/windows/system_library.h"
#include "platform/windows/wide_text.h"

namespace platform {
namespace {

// Sets and reads the process's application id through two shell32.dll functions looked up by name
// when called, and answers where the user's shortcuts go and what they are called. A failed lookup
// or a failed HRESULT comes back as an error.
constexpr std::string_view kShell32 = "shell32.dll";

using SetAppIdFunction = HRESULT WINAPI(const wchar_t*);
using GetAppIdFunction = HRESULT WINAPI(wchar_t**);

}  // namespace

base::Status SetProcessAppUserModelId(const std::string& id) {
  std::optional<std::wstring> wide = windows::Widen(id);
  // The has_value test must come before wide is dereferenced for the call below.
  if (id.empty() || !wide.has_value()) {
    return base::Error::Tagged(kInvalidArgument, "set application id: empty or not text");
  }
  ASSIGN_OR_RETURN(auto* set, windows::SystemFunction<SetAppIdFunction>(kShell32, "SetCurrentProcessExplicitAppUserModelID"));
  const HRESULT result = set(wide->c_str());
  if (windows::ComFailed(result)) return windows::ComError("set application id", result);
  return base::Ok();
}

base::Result<std::string> ProcessAppUserModelId() {
  ASSIGN_OR_RETURN(auto* get, windows::SystemFunction<GetAppIdFunction>(kShell32, "GetCurrentProcessExplicitAppUserModelID"));
  wchar_t* id = nullptr;
  const HRESULT result = get(&id);
  // The text is copied out and the buffer released before the result is checked, so neither error
  // return below leaks it.
  std::string text = id != nullptr ? windows::Narrow(id) : std::string();
  windows::FreeComMemory(id);
  if (windows::ComFailed(result)) return windows::ComError("application id", result);
  // Success with a null pointer is still an error, so it cannot pass for an empty id.
  if (id == nullptr) return windows::ComError("application id", E_POINTER);
  return text;
}

base::Result<StartMenuLocation> StartMenuProgramsLocation(const EnvLookup& env) {
  ASSIGN_OR_RETURN(std::string roaming, AppDataDir(env));
  return StartMenuLocation{roaming, {"Microsoft", "Windows", "Start Menu", "Programs"}, false};
}

// The second argument is ignored: the link name is used as given, with no extension added.
std::string ShortcutFileName(std::string_view link_name, std::string_view) { return std::string(link_name); }

}  // namespace platform
