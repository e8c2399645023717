// The descriptor limit is the soft RLIMIT_NOFILE: what open() and accept() are held to.
#include "platform/descriptors.h"

#include <sys/resource.h>

namespace platform {

std::optional<std::size_t> DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace platform
