// The user's session bus where the system places it. A login session hands its programs their
// bus in DBUS_SESSION_BUS_ADDRESS; a program started without that variable (by an MCP host that
// passes on only a few variables, say) still belongs to a user whose bus the system keeps at one
// place: the socket "bus" in the user's runtime directory /run/user/<uid>, the uid being this
// process's own. The desktop libraries this program loads take their bus from the environment
// alone, so the program's entry gives the process that bus before anything else runs. Windows
// has no session bus: there is none to find.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace platform {

// The session bus, or a service on it, gave no answer within the bound its caller set: its
// daemon may be stopped or stuck. Waiting on would only hang the caller.
inline constexpr base::Sentinel kBusUnanswered{"session_bus_unanswered", "the session bus gave no answer in time"};

// The address of this user's session bus at the system's place, "unix:path=/run/user/<uid>/bus",
// when that socket is the user's own, in the user's own directory that nobody else may use;
// nothing otherwise (and always on Windows).
std::optional<std::string> UserSessionBusAddress();

// The same rule applied to `runtime_directory` in place of the system's /run/user/<uid>.
std::optional<std::string> SessionBusIn(const std::string& runtime_directory);

// Gives the process the user's session bus (DBUS_SESSION_BUS_ADDRESS) when its environment names
// none, as a login session would have. Called by the program's entry before anything else runs,
// so every later reader of the environment sees one value; a no-op on Windows.
void AdoptUserSessionBus();

}  // namespace platform
