// Windows sets a process no small limit on its handles (sockets included): memory bounds them.
#include "platform/descriptors.h"

namespace platform {

std::optional<std::size_t> DescriptorLimit() { return std::nullopt; }

}  // namespace platform
