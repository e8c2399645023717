// How many descriptors (files, sockets, pipes) this process may hold open at once, so that a
// component that opens them on others' behalf can keep within a share of them, and whether it
// has run out of them.
#pragma once

#include <cstddef>
#include <optional>

namespace platform {

// The most descriptors this process may hold open at once, where the system sets it such a limit
// (the soft limit on POSIX systems); nothing where only memory bounds them.
std::optional<std::size_t> DescriptorLimit();

// Raises the limit towards `wanted` as far as the system lets this process (on POSIX systems the
// soft limit up to the hard one); never lowers it. Answers the limit in force afterwards, as
// DescriptorLimit does. Programs this process starts inherit it.
std::optional<std::size_t> RaiseDescriptorLimit(std::size_t wanted);

// Whether this process could open no further descriptor just now, its table (or the system's)
// being full: what a failure that names no cause may have come from.
bool DescriptorsExhausted();

}  // namespace platform
