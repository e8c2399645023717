// No POSIX program runs under Wine.
#include "platform/wine.h"

namespace platform {

std::optional<std::string> WineVersion() { return std::nullopt; }

}  // namespace platform
