// Handing memory the program freed back to the system. The allocator keeps freed blocks for later
// use, and after an operation that held a folder's bytes it would keep that peak for the rest of a
// long-lived process (a server runs for a host's whole session, a watch for days).
#pragma once

namespace platform {

// Returns the heap's free pages to the system; nothing in use is touched. It walks the heap, so it
// belongs after an operation that moved many bytes, not in a loop.
void ReleaseFreedMemory();

}  // namespace platform
