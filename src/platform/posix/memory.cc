#include "platform/memory.h"

#include <cstdlib>  // defines __GLIBC__ on the C library that has malloc_trim

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

void ReleaseFreedMemory() {
#if defined(__GLIBC__)
  // Also the free pages between blocks in use, of every arena, not only the heap's top.
  malloc_trim(0);
#endif
}

}  // namespace platform
