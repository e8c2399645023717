// How many descriptors (files, sockets, pipes) this process may hold open at once, so that a
// component that opens them on others' behalf can keep within a share of them.
#pragma once

#include <cstddef>
#include <optional>

namespace platform {

// The most descriptors this process may hold open at once, where the system sets it such a limit
// (the soft limit on POSIX systems); nothing where only memory bounds them.
std::optional<std::size_t> DescriptorLimit();

}  // namespace platform
