#include "platform/memory.h"

#include <malloc.h>

namespace platform {

void ReleaseFreedMemory() {
  // The C runtime's heap gives its free blocks back; whether there were any makes no difference.
  _heapmin();
}

}  // namespace platform
