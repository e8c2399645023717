// How the desktop knows a program as an application, Windows-shaped. On Windows: the process's
// explicit application user model id, under which its toasts are shown, and a shortcut in the
// user's Start menu that carries the same id for the desktop to find the application by. Here
// the process keeps its id itself (each notification names it), and the Start menu is the user's
// applications directory of the XDG data home, where a desktop entry named after the id stands
// for the shortcut.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/env.h"

namespace platform {

// Sets the process's application id for the rest of its life. kInvalidArgument for an empty id
// or one holding a NUL.
base::Status SetProcessAppUserModelId(const std::string& id);
// The id set before; an error when none was.
base::Result<std::string> ProcessAppUserModelId();

// Where the user's Start-menu programs are: a base directory from the environment and the
// directories below it, in order, so a caller can check each on the way down. On Windows APPDATA
// and "Microsoft", "Windows", "Start Menu", "Programs", which every account has; here the
// applications directory of the XDG data home: XDG_DATA_HOME when absolute and "applications",
// else HOME and ".local", "share", "applications". A fresh account may have none of those yet, so
// here a directory below the base that is missing is made, owner-only, as freedesktop.org
// programs make the data directories they write to.
struct StartMenuLocation {
  std::string base;
  std::vector<std::string> directories;
  bool make_missing = false;
};
// kAppDirUnavailable when the environment names no absolute base.
base::Result<StartMenuLocation> StartMenuProgramsLocation(const EnvLookup& env = ProcessEnvLookup());

// The file name of an application's shortcut there: the link's own name on Windows (such as
// "Morvane Notifications.lnk"); here the desktop entry named by the application id, which is how
// the desktop finds the entry of a notification's sender.
std::string ShortcutFileName(std::string_view link_name, std::string_view app_id);

}  // namespace platform
