// What stands at a path named as a workspace folder: each kind a pull, a watch or a status refuses
// for, told apart as the answers name it.
#include <gtest/gtest.h>

#include "localsync/folder_path.h"
#include "platform/path_policy.h"
#include "platform/special_files.h"
#include "platform/wine.h"
#include "support/temp_dir.h"

namespace localsync {
namespace {

TEST(FolderPath, EachKindOfPathThatHoldsNoFolder) {
  support::TempDir dir;
  support::MakeDir(dir.Join("folder"));
  support::WriteFile(dir.Join("file"), "x");
  // Wine makes no symbolic link: those rows are for a system that does.
  const bool links = !platform::WineVersion() &&
                     platform::CreateSymlink(dir.Join("nowhere"), dir.Join("dangling")).ok() &&
                     platform::CreateSymlink(dir.Join("folder"), dir.Join("to-folder")).ok() &&
                     platform::CreateSymlink(dir.Join("file"), dir.Join("to-file")).ok();
  const platform::PathPolicy& policy = platform::NativePolicy();
  struct Row {
    const char* name;
    std::string path;
    FolderPathKind kind;
    std::string parent;
    bool link = false;
  };
  const Row rows[] = {
      {"a folder", dir.Join("folder"), FolderPathKind::kFolder, ""},
      {"nothing, in a folder", dir.Join("new"), FolderPathKind::kMissing, ""},
      {"nothing, nor its parent", dir.Join("no/deeper/new"), FolderPathKind::kParentMissing,
       policy.Clean(dir.Join("no/deeper"))},
      {"under a file", dir.Join("file/new"), FolderPathKind::kParentNotFolder, policy.Clean(dir.Join("file"))},
      {"a file", dir.Join("file"), FolderPathKind::kFile, ""},
      {"a link to nothing", dir.Join("dangling"), FolderPathKind::kDanglingLink, "", true},
      {"a link to a folder", dir.Join("to-folder"), FolderPathKind::kLinkToFolder, "", true},
      {"a link to a file", dir.Join("to-file"), FolderPathKind::kLinkToOther, "", true},
  };
  for (const Row& row : rows) {
    if (row.link && !links) continue;
    const FolderPath found = LookAtFolderPath(row.path);
    EXPECT_EQ(found.kind, row.kind) << row.name;
    EXPECT_EQ(found.parent, row.parent) << row.name;
    // An agent is told what stands there, never where: no path of this machine is in the words.
    const std::string cause = FolderPathCause(found);
    EXPECT_EQ(cause.empty(), row.kind == FolderPathKind::kFolder) << row.name;
    EXPECT_EQ(cause.find(dir.path()), std::string::npos) << row.name;
  }
}

}  // namespace
}  // namespace localsync
