// Windows has no session bus; the desktop's facilities are reached through the system's own calls.
#include "platform/session_bus.h"

namespace platform {

std::optional<std::string> UserSessionBusAddress() { return std::nullopt; }

std::optional<std::string> SessionBusIn(const std::string&) { return std::nullopt; }

void AdoptUserSessionBus() {}

}  // namespace platform
