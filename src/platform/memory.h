// Handing memory the program freed back to the system. The allocator keeps freed blocks for later
// use, and after an operation that held a folder's bytes it would keep that peak for the rest of a
// long-lived process (a server runs for a host's whole session, a watch for days).
#pragma once

#include <cstddef>

namespace platform {

// Blocks of `bytes` or more are taken from the system on their own and go back to it the moment
// they are freed, for the rest of the process. Called once at start, before other threads run.
// Without it glibc raises this bound each time such a block is freed, after which large buffers
// come from the per-thread heaps, whose free tops no later release can return. Where the C
// library has no such bound, nothing changes.
void ReturnLargeBlocksWhenFreed(std::size_t bytes);

// Asks the system to back the buffer at `data` with large pages where it can, before the buffer is
// first written: a large buffer filled once (a file read whole) then takes a few hundred times
// fewer page faults, each of which costs far more than the copy it interrupts on some machines.
// Where the system has no such pages it does nothing; the buffer is the same either way.
void PreferLargePages(void* data, std::size_t size);

// Returns the heap's free pages to the system; nothing in use is touched. It walks the heap, so it
// belongs once the process has gone idle, not after every operation: pages kept until then serve
// the next operation without being faulted in again.
void ReleaseFreedMemory();

}  // namespace platform
