// What stands at the path a person or an agent named as a workspace folder, when a pull, a watch
// or a status could not use it: nothing (and whether the folder that would hold it is there), a
// file, or a link. The answers name that instead of the folder's records, which such a path has
// none of.
#pragma once

#include <string>

namespace localsync {

enum class FolderPathKind {
  kFolder,           // a real folder, or what stands there could not be looked at
  kMissing,          // nothing, in a folder that is there
  kParentMissing,    // nothing, nor the folder that would hold it
  kParentNotFolder,  // the folder that would hold it is a file
  kFile,             // a file, or anything else that is neither a folder nor a link
  kDanglingLink,     // a link to nothing
  kLinkToFolder,     // a link to a folder, which the tools do not follow (the command line does)
  kLinkToOther,      // a link to a file or anything else that is no folder
};

struct FolderPath {
  FolderPathKind kind = FolderPathKind::kFolder;
  // The path of the folder that would hold it, spelled as the path was (relative stays relative),
  // for kParentMissing and kParentNotFolder.
  std::string parent;
};

// Looks at `path` without following it (its parent through any link).
FolderPath LookAtFolderPath(const std::string& path);

// The cause of a refusal of `path` as an agent reads it in a tool's answer: what stands there and
// what to name instead, never the path itself. Empty for kFolder.
std::string FolderPathCause(const FolderPath& found);

}  // namespace localsync
