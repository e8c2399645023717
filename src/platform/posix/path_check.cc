// The NUL check every path-taking call makes first.
#include "platform/posix/path_check.h"

#include "platform/error.h"
#include "platform/posix/system_error.h"

namespace platform::posix {

base::Status CheckPath(std::string_view operation, const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return PathError(operation, path, kInvalidArgument);
  return base::Ok();
}

}  // namespace platform::posix
