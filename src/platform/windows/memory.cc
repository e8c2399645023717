#include "platform/memory.h"

#include <malloc.h>

namespace platform {

// The system heap under the C runtime already takes blocks of half a mebibyte and more from the
// system on their own and returns them when freed.
void ReturnLargeBlocksWhenFreed([[maybe_unused]] std::size_t bytes) {}

// Large pages need a privilege people do not have; the buffer is backed as any other.
void PreferLargePages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t size) {}

void ReleaseFreedMemory() {
  // The C runtime's heap gives its free blocks back; whether there were any makes no difference.
  _heapmin();
}

}  // namespace platform
