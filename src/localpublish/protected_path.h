// The protected-path rule: entries of a workspace that are never published, deleted or
// overwritten (metadata folders, dependency trees, secrets and editor leftovers).
#pragma once

#include <string_view>

namespace localpublish {

// `path` is relative, with either separator; `is_directory` tells whether it names a directory.
bool IsProtectedPath(std::string_view path, bool is_directory);

}  // namespace localpublish
