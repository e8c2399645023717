#include "localsync/folder_path.h"

#include <array>
#include <string_view>

#include "localsync/native_policy.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace localsync {
namespace {

struct CauseRow {
  FolderPathKind kind;
  std::string_view cause;
};
constexpr std::array<CauseRow, 7> kCauses{{
    {FolderPathKind::kMissing,
     "nothing exists at workspace_root: create it as an empty folder, or name an existing folder"},
    {FolderPathKind::kParentMissing,
     "the folder that would hold workspace_root does not exist: create it and workspace_root in it as an empty folder, "
     "or name an existing folder"},
    {FolderPathKind::kParentNotFolder,
     "a file stands where the folder that would hold workspace_root should be: name a folder elsewhere"},
    {FolderPathKind::kFile, "workspace_root is a file, not a folder: name a folder (a new, empty one to pull into)"},
    {FolderPathKind::kDanglingLink,
     "workspace_root is a symbolic link to something that does not exist, and links are not followed: name a real "
     "folder"},
    {FolderPathKind::kLinkToFolder,
     "workspace_root is a symbolic link, and links are not followed: name the real folder it leads to, or another"},
    {FolderPathKind::kLinkToOther,
     "workspace_root is a symbolic link to something that is not a folder, and links are not followed: name a real "
     "folder"},
}};

}  // namespace

FolderPath LookAtFolderPath(const std::string& path) {
  auto entry = platform::Lstat(path);
  if (entry.ok()) {
    if (platform::IsRealDirectory(*entry)) return {};
    if (!platform::IsReparsePoint(*entry)) return {FolderPathKind::kFile, ""};
    auto target = platform::Stat(path);
    if (!target.ok()) {
      return target.error().Is(platform::kNotExist) ? FolderPath{FolderPathKind::kDanglingLink, ""} : FolderPath{};
    }
    if (target->type == platform::FileType::kDirectory) return {FolderPathKind::kLinkToFolder, ""};
    return {FolderPathKind::kLinkToOther, ""};
  }
  if (!entry.error().Is(platform::kNotExist) && !entry.error().Is(platform::kNotDirectory)) return {};
  const std::string parent = Policy().Dir(path);
  auto holder = platform::Stat(parent);
  if (holder.ok()) {
    if (holder->type == platform::FileType::kDirectory) return {FolderPathKind::kMissing, ""};
    return {FolderPathKind::kParentNotFolder, parent};
  }
  if (holder.error().Is(platform::kNotExist) || holder.error().Is(platform::kNotDirectory)) {
    return {FolderPathKind::kParentMissing, parent};
  }
  return {};
}

std::string FolderPathCause(const FolderPath& found) {
  for (const CauseRow& row : kCauses) {
    if (row.kind == found.kind) return std::string(row.cause);
  }
  return std::string();
}

}  // namespace localsync
