#include "platform/memory.h"

#include <climits>
#include <cstdint>
#include <cstdlib>  // defines __GLIBC__ on the C library that has malloc_trim

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/mman.h>
#include <unistd.h>

namespace platform {

// Elsewhere the C library takes large blocks from the system by itself.
void ReturnLargeBlocksWhenFreed([[maybe_unused]] std::size_t bytes) {
#if defined(__GLIBC__)
  // Setting the bound also stops its raise; the heaps' trim bound stays at its default, so their
  // free tops shrink as blocks below the bound are freed.
  mallopt(M_MMAP_THRESHOLD, bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes));
#endif
}

// Elsewhere the system has no such advice.
void PreferLargePages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t size) {
#if defined(MADV_HUGEPAGE)
  // Only whole pages inside the buffer; the system uses large ones where they fit inside those.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) / page * page;
  if (end <= begin) return;
  // Refused where the kernel has no large pages: the buffer is then backed as before.
  [[maybe_unused]] const int advised = madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

void ReleaseFreedMemory() {
#if defined(__GLIBC__)
  // The free pages between blocks in use, of every arena, and the main heap's top.
  malloc_trim(0);
#endif
}

}  // namespace platform
