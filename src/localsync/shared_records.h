// The few rules of the shared records (service origins, public ids, canonical paths, deletion
// hashes) that the sync engine's validators ask about, in the yes/no form they need.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace localsync {

// `Parse` of the origin succeeds and gives back exactly the same text.
bool CanonicalOrigin(std::string_view origin);
// The text is a public id of the given prefix (`a_`, `t_`, ...).
bool ValidPublicID(std::string_view text, std::string_view prefix);
// `CanonicalPath` succeeds and returns the text unchanged.
bool AlreadyCanonicalPath(std::string_view path);
// The hash of `DeletionHash`, or nothing when the list does not compute.
std::optional<std::string> DeletionHashOf(const std::vector<std::string>& paths);

}  // namespace localsync
