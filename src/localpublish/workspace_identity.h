// The workspace identity: the name under which the program knows a workspace root everywhere
// (control directory, source-set owner, pull secrets). Two spellings of one root give one
// identity; on a file system that folds case that includes spellings differing in letter case,
// on one that does not, `/p/Foo` and `/p/foo` are two workspaces and keep two identities.
#pragma once

#include <string>
#include <string_view>

#include "platform/path_policy.h"

namespace localpublish {

// 64 lower-case hex digits: SHA-256 of the root's identity key under `policy`.
std::string WorkspaceIdentity(std::string_view root, const platform::PathPolicy& policy = platform::NativePolicy());

}  // namespace localpublish
