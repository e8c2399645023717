// A directory held open: every component reached without following a link, children created,
// renamed without replacing and removed without leaving the tree.
#include "platform/directory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/error.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

using DirectoryTest = support::TempDirTest;

TEST_F(DirectoryTest, ALinkAnywhereOnThePathIsRefused) {
  support::WriteFile(Path("real/inner/file"), "x");
  ASSERT_EQ(::symlink(Path("real").c_str(), Path("linked").c_str()), 0);
  ASSERT_EQ(::symlink(Path("real/inner/file").c_str(), Path("real/inner/file-link").c_str()), 0);
  ASSERT_TRUE(Directory::OpenNoFollow(Path("real/inner")).ok());
  struct Row {
    const char* name;
    base::Result<Directory> (*open)(const std::string& base);
    const base::Sentinel& error;
  } rows[] = {
      {"a linked first component", [](const std::string& b) { return Directory::OpenNoFollow(b + "/linked/inner"); }, kIsLink},
      {"a linked last component", [](const std::string& b) { return Directory::OpenNoFollow(b + "/linked"); }, kIsLink},
      {"a file as a directory",
       [](const std::string& b) { return Directory::OpenNoFollow(b + "/real/inner/file"); }, kNotDirectory},
      {"a dot component", [](const std::string& b) { return Directory::OpenNoFollow(b + "/real/../real"); },
       kInvalidArgument},
      {"a link to a file, as a directory",
       [](const std::string& b) { return Directory::OpenNoFollow(b + "/real/inner/file-link"); }, kIsLink},
  };
  for (const Row& row : rows) {
    base::Result<Directory> opened = row.open(dir_.path());
    ASSERT_FALSE(opened.ok()) << row.name;
    EXPECT_TRUE(opened.error().Is(row.error)) << row.name << ": " << opened.error().message();
  }
  Directory inner = Directory::OpenNoFollow(Path("real/inner")).value();
  base::Result<File> linked_file = inner.OpenRegularChild("file-link");
  ASSERT_FALSE(linked_file.ok());
  EXPECT_TRUE(linked_file.error().Is(kIsLink));
  EXPECT_EQ(inner.OpenRegularChild("file").value().ReadAll(10).value(), "x");
}

TEST_F(DirectoryTest, ChildrenAreMadeRenamedWithoutReplacingAndRemovedInPlace) {
  support::MakeDir(Path("d"));
  support::WriteFile(Path("outside/keep"), "keep");
  Directory d = Directory::OpenNoFollow(Path("d")).value();
  ASSERT_TRUE(d.MakeChild("sub", 0700).ok());
  EXPECT_TRUE(d.MakeChild("sub", 0700).error().Is(kExist));
  EXPECT_EQ(d.StatChild("sub").value().mode, 0700u);
  ASSERT_TRUE(d.CreateChildExclusive("a", 0600).value().WriteAll("a").ok());
  EXPECT_TRUE(d.CreateChildExclusive("a", 0600).error().Is(kExist));
  ASSERT_TRUE(d.CreateChildExclusive("b", 0600).ok());

  EXPECT_TRUE(d.RenameChildNoReplace("a", "b").error().Is(kExist));
  EXPECT_TRUE(d.RenameChildNoReplace("a", "sub").error().Is(kExist));
  ASSERT_TRUE(d.RenameChildNoReplace("a", "c").ok());
  EXPECT_TRUE(d.StatChild("a").error().Is(kNotExist));
  ASSERT_TRUE(d.Sync().ok());

  // A link inside the tree goes as a link; what it points to stays.
  ASSERT_EQ(::symlink(Path("outside").c_str(), Path("d/sub/link").c_str()), 0);
  ASSERT_TRUE(d.RemoveChildTree("sub").ok());
  ASSERT_OK(d.RemoveChildTree("sub")) << "an absent child is removed already";
  EXPECT_EQ(support::ReadFile(Path("outside/keep")), "keep");
  std::vector<std::string> names;
  for (const DirEntry& e : d.Entries().value()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(d.OpenChild("..").error().Is(kInvalidArgument));
}

}  // namespace
}  // namespace platform
