// Removing a tree without following links: a reparse point met on the way is removed itself.
#include <string>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/path_policy.h"

namespace platform {

base::Status RemoveAll(const std::string& path) {
  auto info = Lstat(path);
  if (!info.ok()) return info.error().Is(kNotExist) ? base::Ok() : info.error();
  if (!IsRealDirectory(*info)) {
    auto removed = Remove(path);
    return removed.ok() || removed.error().Is(kNotExist) ? base::Ok() : removed;
  }
  ASSIGN_OR_RETURN(std::vector<DirEntry> entries, ReadDir(path));
  for (const DirEntry& entry : entries) RETURN_IF_ERROR(RemoveAll(NativePolicy().Join({path, entry.name})));
  auto removed = RemoveDir(path);
  return removed.ok() || removed.error().Is(kNotExist) ? base::Ok() : removed;
}

}  // namespace platform
