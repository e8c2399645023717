// Windows sets a process no small limit on its handles (sockets included): memory bounds them,
// and there is no limit to raise. (The C runtime's own limit on its stdio streams does not bound
// handles or sockets, and nothing here opens files through it.)
#include "platform/descriptors.h"

namespace platform {

std::optional<std::size_t> DescriptorLimit() { return std::nullopt; }

std::optional<std::size_t> RaiseDescriptorLimit(std::size_t) { return std::nullopt; }

bool DescriptorsExhausted() { return false; }

}  // namespace platform
