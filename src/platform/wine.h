// Whether the program runs under Wine, which carries most of the Windows interfaces but not all
// (symbolic links, first-pipe-instance, access-list contents, subtree watching, toasts, ...). For
// tests, which skip what Wine cannot show. The program itself asks in one place only: its WinHTTP
// transport, whose kept connections Wine pools for the whole process rather than per session.
#pragma once

#include <optional>
#include <string>

namespace platform {

// Wine's version ("8.0") when the program runs under Wine; nothing on a real system.
std::optional<std::string> WineVersion();

}  // namespace platform
