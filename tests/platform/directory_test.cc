// A directory held open: every component reached without following a link, children created,
// renamed without replacing and removed without leaving the tree.
#include "platform/directory.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/special_files.h"
#include "support/status.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace platform {
namespace {

using DirectoryTest = support::TempDirTest;

// Each row is refused by OpenNoFollow itself. Paths with a dot component, or not starting at a
// root, fail with kInvalidArgument for their form alone: real/../real names a folder that exists
// and is refused all the same. The rest of the test goes down from a held directory, one child at
// a time.
TEST_F(DirectoryTest, OnlyRealDirectoriesOnACleanPathOpen) {
  support::WriteFile(Path("real/inner/file"), "x");
  struct Row {
    const char* name;
    std::string path;
    const base::Sentinel& error;
  } rows[] = {
      {"a file as a directory", Path("real/inner/file"), kNotDirectory},
      {"a dot component", Path("real") + "/../real", kInvalidArgument},
      {"a current-directory component", Path("real") + "/./inner", kInvalidArgument},
      {"a relative path", "real/inner", kInvalidArgument},
      {"an absent component", Path("real/missing/inner"), kNotExist},
  };
  for (const Row& row : rows) {
    base::Result<Directory> opened = Directory::OpenNoFollow(row.path);
    // An opened row ends the test here, because the next check reads the error that only a failed
    // result carries.
    ASSERT_FALSE(opened.ok()) << row.name;
    EXPECT_TRUE(opened.error().Is(row.error)) << row.name << ": " << opened.error().message();
  }
  ASSERT_OK_AND_ASSIGN(Directory real, Directory::OpenNoFollow(Path("real")));
  // A child is one name, not a path. The file inner/file does exist below real, yet the slash
  // makes the argument invalid, so deeper entries are reached by one OpenChild per level, as the
  // next lines do.
  EXPECT_TRUE(real.OpenChild("inner/file").error().Is(kInvalidArgument));
  EXPECT_TRUE(real.OpenRegularChild("inner").error().Is(kNotRegular));
  ASSERT_OK_AND_ASSIGN(Directory inner, real.OpenChild("inner"));
  EXPECT_TRUE(inner.OpenChild("file").error().Is(kNotDirectory));
  EXPECT_EQ(inner.OpenRegularChild("file").value().ReadAll(10).value(), "x");
  EXPECT_TRUE(inner.OpenRegularChild("missing").error().Is(kNotExist));
  ASSERT_OK_AND_ASSIGN(FileInfo held, inner.Stat());
  // The status through the handle and the one by path must agree, which shows that the walk from
  // real to inner ended at the entry the path names.
  EXPECT_TRUE(SameFile(held, Lstat(Path("real/inner")).value()));
}

// Two links are planted, one to a folder and one to a file, and each row then opens a path through
// or beside them. A link is reported as kIsLink both in the middle of the path and at its end.
TEST_F(DirectoryTest, ALinkAnywhereOnThePathIsRefused) {
  SKIP_UNDER_WINE("make a symbolic link");
  support::WriteFile(Path("real/inner/file"), "x");
  ASSERT_OK(CreateSymlink(Path("real"), Path("linked")));
  ASSERT_OK(CreateSymlink(Path("real/inner/file"), Path("real/inner/file-link")));
  // The same folder opens by its real path, so the refusals below are due to the links and not to
  // the folder or to anything above it.
  ASSERT_TRUE(Directory::OpenNoFollow(Path("real/inner")).ok());
  struct Row {
    const char* name;
    // Lambdas without captures convert to this plain function pointer. They can't reach the
    // fixture, so the temporary folder's path is handed to them as base.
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
  // The link to a file gives kIsLink where the file itself gives kNotDirectory: the entry is
  // judged as the link it is, before what it points to matters.
  for (const Row& row : rows) {
    base::Result<Directory> opened = row.open(dir_.path());
    ASSERT_FALSE(opened.ok()) << row.name;
    EXPECT_TRUE(opened.error().Is(row.error)) << row.name << ": " << opened.error().message();
  }
  Directory inner = Directory::OpenNoFollow(Path("real/inner")).value();
  // Holding the folder open doesn't loosen the rule for its children: file-link points to a
  // regular file beside it and is still refused, while that file opens by its own name.
  base::Result<File> linked_file = inner.OpenRegularChild("file-link");
  ASSERT_FALSE(linked_file.ok());
  EXPECT_TRUE(linked_file.error().Is(kIsLink));
  EXPECT_EQ(inner.OpenRegularChild("file").value().ReadAll(10).value(), "x");
}

// Only the last element is held to be no link: the path before it may lead through links, as a
// folder's parent may.
TEST_F(DirectoryTest, TheLastElementAloneIsNeverFollowed) {
  support::WriteFile(Path("real/inner/file"), "x");
  struct Row {
    const char* name;
    std::string path;
    const base::Sentinel& error;
  } rows[] = {
      {"a file", Path("real/inner/file"), kNotDirectory},
      {"an absent directory", Path("real/missing"), kNotExist},
      {"a relative path", "real/inner", kInvalidArgument},
  };
  for (const Row& row : rows) {
    base::Result<Directory> opened = Directory::OpenLastNoFollow(row.path);
    ASSERT_FALSE(opened.ok()) << row.name;
    EXPECT_TRUE(opened.error().Is(row.error)) << row.name << ": " << opened.error().message();
  }
  ASSERT_OK_AND_ASSIGN(Directory inner, Directory::OpenLastNoFollow(Path("real/inner")));
  EXPECT_TRUE(SameFile(inner.Stat().value(), Lstat(Path("real/inner")).value()));
  // The one entry is file, so the listing leaves out the folder's own dot entries.
  EXPECT_EQ(inner.Entries().value().size(), 1u);
  // The skip stands here and not at the top, so that the checks above, which need no links, run
  // under Wine too.
  SKIP_UNDER_WINE("make a symbolic link");
  ASSERT_OK(CreateSymlink(Path("real"), Path("linked")));
  ASSERT_OK(CreateSymlink(Path("real/inner/file"), Path("real/file-link")));
  // The path linked/inner leads through a link to real/inner and opens, since its last element is
  // a real folder. OpenNoFollow refuses this same path with kIsLink.
  ASSERT_OK_AND_ASSIGN(Directory through, Directory::OpenLastNoFollow(Path("linked/inner")));
  EXPECT_TRUE(SameFile(through.Stat().value(), Lstat(Path("real/inner")).value()));
  // One link leads to a folder and the other to a file. Both give kIsLink, so the kind of the
  // target makes no difference.
  for (const char* link : {"linked", "real/file-link"}) {
    base::Result<Directory> opened = Directory::OpenLastNoFollow(Path(link));
    ASSERT_FALSE(opened.ok()) << link;
    EXPECT_TRUE(opened.error().Is(kIsLink)) << link << ": " << opened.error().message();
  }
}

// The steps build on each other: d gets sub, a and b, then a becomes c, new takes the place of c,
// and sub goes, which leaves b and c for the listing near the end. A step added in between changes
// what that listing must hold.
TEST_F(DirectoryTest, ChildrenAreMadeRenamedAndRemovedInPlace) {
  support::MakeDir(Path("d"));
  Directory d = Directory::OpenNoFollow(Path("d")).value();
  ASSERT_TRUE(d.MakeChild("sub", 0700).ok());
  // Making a child that exists is an error, even though it is already a folder with the mode
  // asked.
  EXPECT_TRUE(d.MakeChild("sub", 0700).error().Is(kExist));
  EXPECT_EQ(d.StatChild("sub").value().mode, 0700u);
  EXPECT_TRUE(OwnerOnly(Path("d/sub")).value());
  // The File is a temporary that lasts to the end of this statement, so the test keeps no handle
  // on a when it is renamed below.
  ASSERT_TRUE(d.CreateChildExclusive("a", 0600).value().WriteAll("a").ok());
  EXPECT_TRUE(d.CreateChildExclusive("a", 0600).error().Is(kExist));
  ASSERT_TRUE(d.CreateChildExclusive("b", 0600).ok());

  // A refused rename must leave its source in place: a is turned away by the file b and by the
  // folder sub, and is still there to become c.
  EXPECT_TRUE(d.RenameChildNoReplace("a", "b").error().Is(kExist));
  EXPECT_TRUE(d.RenameChildNoReplace("a", "sub").error().Is(kExist));
  ASSERT_TRUE(d.RenameChildNoReplace("a", "c").ok());
  EXPECT_TRUE(d.StatChild("a").error().Is(kNotExist));
  support::WriteFile(Path("d/new"), "new");
  // Here the target exists and is meant to go: c held "a" and holds "new" afterwards, while the
  // name new is gone.
  ASSERT_OK(d.RenameChildReplacing("new", "c"));
  EXPECT_TRUE(d.StatChild("new").error().Is(kNotExist));
  EXPECT_EQ(support::ReadFile(Path("d/c")), "new");
  ASSERT_TRUE(d.Sync().ok());

  // The tree is made awkward on purpose: a file with mode 0400, two levels below d, so removal has
  // to empty nested folders and cope with a read-only file.
  support::WriteFile(Path("d/sub/deeper/file"), "x", 0400);
  ASSERT_TRUE(d.RemoveChildTree("sub").ok());
  ASSERT_OK(d.RemoveChildTree("sub")) << "an absent child is removed already";
  std::vector<std::string> names;
  for (const DirEntry& e : d.Entries().value()) names.push_back(e.name);
  // The vectors are compared in order, so Entries has to list by name, and not just hold the right
  // two children.
  EXPECT_EQ(names, (std::vector<std::string>{"b", "c"}));
  // The parent's name would lead out of the held folder, so it is refused as an argument and not
  // looked up.
  EXPECT_TRUE(d.OpenChild("..").error().Is(kInvalidArgument));
  EXPECT_FALSE(d.RemoveChild(".").ok());
  ASSERT_OK(d.RemoveChild("b"));
  // Unlike RemoveChildTree, which succeeds on an absent child, RemoveChild reports it as
  // kNotExist.
  EXPECT_TRUE(d.RemoveChild("b").error().Is(kNotExist));
}

// Whatever is reached below a held directory, however deep, shows the identity a status of its
// path shows, and an entry put in its place shows another.
TEST_F(DirectoryTest, WhatIsReachedBelowAHeldDirectoryShowsItsPathsIdentity) {
  support::WriteFile(Path("d/sub/file"), "x");
  ASSERT_OK_AND_ASSIGN(Directory d, Directory::OpenNoFollow(Path("d")));
  ASSERT_OK_AND_ASSIGN(Directory sub, d.OpenChild("sub"));
  ASSERT_OK_AND_ASSIGN(File created, sub.CreateChildExclusive("new", 0600));
  // The statuses are taken while the array is filled and compared with Lstat in the loop below, so
  // nothing may replace these entries in between.
  struct Row {
    const char* name;
    base::Result<FileInfo> seen;
    std::string path;
  } rows[] = {
      {"the directory itself", d.Stat(), Path("d")},
      {"a child's status", d.StatChild("sub"), Path("d/sub")},
      {"a child directory held", sub.Stat(), Path("d/sub")},
      {"a grandchild's status", sub.StatChild("file"), Path("d/sub/file")},
      {"a grandchild opened", sub.OpenRegularChild("file").value().Stat(), Path("d/sub/file")},
      {"a grandchild created", created.Stat(), Path("d/sub/new")},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(row.seen.ok()) << row.name << ": " << row.seen.error().message();
    EXPECT_TRUE(SameFile(*row.seen, Lstat(row.path).value())) << row.name;
  }
  // The replacement has the same name and the same content, so identity alone can tell the two
  // files apart. Both exist until the rename, which keeps the system from giving the new file the
  // identity of the old one.
  ASSERT_OK_AND_ASSIGN(FileInfo before, sub.StatChild("file"));
  support::WriteFile(Path("d/sub/other"), "x");
  ASSERT_OK(sub.RenameChildReplacing("other", "file"));
  EXPECT_FALSE(SameFile(before, sub.StatChild("file").value()));
}

// One link is removed by name and the other as part of a tree. Following either would cost
// outside/keep, so that file must survive while d ends up empty, the links gone with the rest.
TEST_F(DirectoryTest, ATreeIsRemovedWithoutFollowingItsLinks) {
  SKIP_UNDER_WINE("make a symbolic link");
  support::WriteFile(Path("outside/keep"), "keep");
  support::WriteFile(Path("d/sub/file"), "x");
  ASSERT_OK(CreateSymlink(Path("outside"), Path("d/sub/link")));
  ASSERT_OK(CreateSymlink(Path("outside/keep"), Path("d/file-link")));
  Directory d = Directory::OpenNoFollow(Path("d")).value();
  ASSERT_OK(d.RemoveChild("file-link"));
  ASSERT_OK(d.RemoveChildTree("sub"));
  EXPECT_EQ(support::ReadFile(Path("outside/keep")), "keep");
  EXPECT_TRUE(d.Entries().value().empty());
}

}  // namespace
}  // namespace platform
