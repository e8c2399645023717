#include "platform/memory.h"

#include <climits>
#include <cstdlib>  // defines __GLIBC__ on the C library that has malloc_trim

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

// Elsewhere the C library takes large blocks from the system by itself.
void ReturnLargeBlocksWhenFreed([[maybe_unused]] std::size_t bytes) {
#if defined(__GLIBC__)
  // Setting the bound also stops its raise; the heaps' trim bound stays at its default, so their
  // free tops shrink as blocks below the bound are freed.
  mallopt(M_MMAP_THRESHOLD, bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes));
#endif
}

void ReleaseFreedMemory() {
#if defined(__GLIBC__)
  // The free pages between blocks in use, of every arena, and the main heap's top.
  malloc_trim(0);
#endif
}

}  // namespace platform
