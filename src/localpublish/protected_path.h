// The protected-path rule: entries of a workspace that are never published, deleted or
// overwritten (metadata folders, dependency trees, secrets and editor leftovers).
#pragma once

#include <string>
#include <string_view>

namespace localpublish {

// Simple Unicode lower-casing of UTF-8 text, by which protected names, publish paths and MIME
// extensions are compared; text that is not valid UTF-8 is kept as it is (it can be no canonical
// path nor protected name).
std::string LowerUnicode(std::string_view text);

// `path` is relative, with either separator; `is_directory` tells whether it names a directory.
bool IsProtectedPath(std::string_view path, bool is_directory);

// Whether a loose file named for staging lies where tools keep credentials (`.ssh`, `.gnupg`,
// `.aws`, `.config/gcloud`, `.docker/config.json`, ...): such a source is never staged, whatever
// name it would be published under. Judged on the resolved path, with either separator.
bool IsCredentialSource(std::string_view path);

}  // namespace localpublish
