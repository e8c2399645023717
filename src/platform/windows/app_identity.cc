// The process's application user model id and the user's Start-menu programs folder.
#include "platform/app_identity.h"

#include "platform/app_dirs.h"
#include "platform/error.h"
#include "platform/path_policy.h"
#include "platform/windows/system_error.h"

namespace platform {

base::Status SetProcessAppUserModelId(const std::string&) {
  return windows::NotYetSupported("set application id");
}

base::Result<std::string> ProcessAppUserModelId() { return windows::NotYetSupported("application id"); }

base::Result<StartMenuLocation> StartMenuProgramsLocation(const EnvLookup& env) {
  ASSIGN_OR_RETURN(std::string roaming, AppDataDir(env));
  return StartMenuLocation{roaming, {"Microsoft", "Windows", "Start Menu", "Programs"}};
}

std::string ShortcutFileName(std::string_view link_name, std::string_view) { return std::string(link_name); }

}  // namespace platform
