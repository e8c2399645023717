// Both path policies as tables of inputs and expected outputs.
#include "platform/path_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

struct PathCase {
  std::string_view in;
  std::string_view want;
};

void ExpectAll(const std::vector<PathCase>& cases, auto function, std::string_view what) {
  for (const auto& c : cases) EXPECT_EQ(function(c.in), c.want) << what << "(" << c.in << ")";
}

TEST(PosixPolicy, Clean) {
  ExpectAll({{"", "."},           {"abc", "abc"},         {"a/b/c", "a/b/c"},        {".", "."},
             {"..", ".."},        {"../../abc", "../../abc"}, {"/abc", "/abc"},      {"/", "/"},
             {"abc/", "abc"},     {"/abc/", "/abc"},      {"abc//def//ghi", "abc/def/ghi"},
             {"//abc", "/abc"},   {"abc/./def", "abc/def"}, {"/./abc/def", "/abc/def"}, {"abc/.", "abc"},
             {"abc/def/ghi/../jkl", "abc/def/jkl"},        {"abc/def/../ghi/../jkl", "abc/jkl"},
             {"abc/def/../..", "."}, {"/abc/def/../..", "/"}, {"abc/def/../../..", ".."},
             {"/abc/def/../../..", "/"}, {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
             {"/../abc", "/abc"}, {"abc//./../def", "def"}, {"abc/../../././../def", "../../def"},
             {"C:\\x", "C:\\x"}},
            [](std::string_view p) { return PosixPolicy().Clean(p); }, "Clean");
}

TEST(WindowsPolicy, Clean) {
  ExpectAll({{"c:", "c:."},
             {"c:\\", "c:\\"},
             {"c:\\abc", "c:\\abc"},
             {"c:abc\\..\\..\\.\\.\\..\\def", "c:..\\..\\def"},
             {"c:\\abc\\def\\..\\..", "c:\\"},
             {"c:\\..\\abc", "c:\\abc"},
             {"c:..\\abc", "c:..\\abc"},
             {"C:/Work//Site/", "C:\\Work\\Site"},
             {"\\", "\\"},
             {"/", "\\"},
             {"\\\\i\\..\\c$", "\\c$"},
             {"\\\\i\\..\\i\\c$", "\\i\\c$"},
             {"\\\\host\\share\\foo\\..\\bar", "\\\\host\\share\\bar"},
             {"//host/share/foo/../baz", "\\\\host\\share\\baz"},
             {"\\\\a\\b\\..\\c", "\\\\a\\b\\c"},
             {"\\\\a\\b", "\\\\a\\b"},
             {"a/../c:", ".\\c:"},
             {"abc/def", "abc\\def"},
             {"", "."}},
            [](std::string_view p) { return WindowsPolicy().Clean(p); }, "Clean");
}

TEST(PathPolicies, IsAbsolute) {
  struct AbsCase {
    std::string_view path;
    bool posix;
    bool windows;
  };
  const AbsCase cases[] = {
      {"/", true, false},          {"/usr/bin", true, false},        {"usr", false, false},
      {"", false, false},          {"C:\\", false, true},            {"c:/a/b", false, true},
      {"c:", false, false},        {"c:a\\b", false, false},         {"c\\", false, false},
      {"\\Windows", false, false}, {"\\\\host\\share", false, true}, {"//host/share/foo", true, true},
      {"\\\\host", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PosixPolicy().IsAbsolute(c.path), c.posix) << c.path;
    EXPECT_EQ(WindowsPolicy().IsAbsolute(c.path), c.windows) << c.path;
  }
}

TEST(PathPolicies, Join) {
  struct JoinCase {
    std::vector<std::string_view> elements;
    std::string_view want;
  };
  const JoinCase posix[] = {
      {{}, ""},           {{"", ""}, ""},           {{"a", "b"}, "a/b"},     {{"a", ""}, "a"},
      {{"", "b"}, "b"},   {{"/", "a"}, "/a"},       {{"a/", "b"}, "a/b"},    {{"a", "../b"}, "b"},
      {{"/a", "/b/"}, "/a/b"},
  };
  for (const auto& c : posix) EXPECT_EQ(PosixPolicy().Join(c.elements), c.want);
  const JoinCase windows[] = {
      {{"directory", "file"}, "directory\\file"},
      {{"C:\\Windows\\", "System32"}, "C:\\Windows\\System32"},
      {{"C:\\Windows\\", ""}, "C:\\Windows"},
      {{"C:\\", "Windows"}, "C:\\Windows"},
      {{"C:", "a"}, "C:a"},
      {{"C:", "", "b"}, "C:b"},
      {{"C:", ""}, "C:."},
      {{"C:.", "a"}, "C:a"},
      {{"C:a", "b"}, "C:a\\b"},
      {{"\\\\host\\share", "foo"}, "\\\\host\\share\\foo"},
      {{"//host/share", "foo/bar"}, "\\\\host\\share\\foo\\bar"},
      {{"\\", "a", "b"}, "\\a\\b"},
      {{"\\\\", "a", "b"}, "\\a\\b"},
      {{"\\\\a", "b", "c"}, "\\a\\b\\c"},
      {{"\\\\a\\", "b", "c"}, "\\a\\b\\c"},
  };
  for (const auto& c : windows) EXPECT_EQ(WindowsPolicy().Join(c.elements), c.want);
}

TEST(PathPolicies, BaseAndDir) {
  ExpectAll({{"", "."}, {".", "."}, {"/.", "."}, {"/", "/"}, {"////", "/"}, {"x/", "x"}, {"abc/def", "def"},
             {"a/b/.x", ".x"}},
            [](std::string_view p) { return PosixPolicy().Base(p); }, "Base");
  ExpectAll({{"c:\\", "\\"}, {"c:.", "."}, {"c:\\a\\b", "b"}, {"c:a\\b", "b"}, {"\\\\host\\share\\", "\\"},
             {"\\\\host\\share\\a", "a"}, {"c:/a/b/", "b"}},
            [](std::string_view p) { return WindowsPolicy().Base(p); }, "Base");
  ExpectAll({{"", "."}, {".", "."}, {"/.", "/"}, {"/", "/"}, {"////", "/"}, {"/foo", "/"}, {"x/", "x"},
             {"abc", "."}, {"abc/def", "abc"}, {"a/b/c.x", "a/b"}},
            [](std::string_view p) { return PosixPolicy().Dir(p); }, "Dir");
  ExpectAll({{"c:\\", "c:\\"}, {"c:.", "c:."}, {"c:\\a\\b", "c:\\a"}, {"c:a\\b", "c:a"}, {"c:a\\b\\c", "c:a\\b"},
             {"\\\\host\\share", "\\\\host\\share"}, {"\\\\host\\share\\", "\\\\host\\share\\"},
             {"\\\\host\\share\\a", "\\\\host\\share\\"}, {"\\\\host\\share\\a\\b", "\\\\host\\share\\a"}},
            [](std::string_view p) { return WindowsPolicy().Dir(p); }, "Dir");
}

TEST(PathPolicies, VolumeRoots) {
  EXPECT_EQ(PosixPolicy().VolumeRoot("/a/b"), "/");
  EXPECT_EQ(PosixPolicy().VolumeRoot("a/b"), "");
  EXPECT_EQ(WindowsPolicy().VolumeRoot("C:\\x\\y"), "C:\\");
  EXPECT_EQ(WindowsPolicy().VolumeRoot("c:/"), "c:\\");
  EXPECT_EQ(WindowsPolicy().VolumeRoot("\\\\host\\share\\dir"), "\\\\host\\share\\");
  EXPECT_EQ(WindowsPolicy().VolumeRoot("C:x"), "");
  EXPECT_EQ(WindowsPolicy().VolumeName("//host/share/x"), "//host/share");
  EXPECT_EQ(PosixPolicy().VolumeName("//host/share/x"), "");

  struct RootCase {
    std::string_view path;
    bool posix;
    bool windows;
  };
  const RootCase cases[] = {
      {"/", true, false},         {"//", true, false},           {"/a/..", true, false},
      {"/a", false, false},       {"C:\\", false, true},         {"C:\\..", false, true},
      {"C:", false, false},       {"C:\\a", false, false},       {"\\\\host\\share", false, true},
      {"\\\\host\\share\\", false, true}, {"\\\\host\\share\\a", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PosixPolicy().IsVolumeRoot(c.path), c.posix) << c.path;
    EXPECT_EQ(WindowsPolicy().IsVolumeRoot(c.path), c.windows) << c.path;
  }
}

TEST(PathPolicies, IdentityKeyFoldsCaseOnlyOnWindows) {
  EXPECT_TRUE(WindowsPolicy().FoldsCase());
  EXPECT_FALSE(PosixPolicy().FoldsCase());
  EXPECT_EQ(WindowsPolicy().IdentityKey("C:\\Work\\Site\\"), WindowsPolicy().IdentityKey("c:/work/site"));
  EXPECT_EQ(WindowsPolicy().IdentityKey("C:\\Work\\\xC3\x84rger"), "c:\\work\\\xC3\xA4rger");  // Ä folds to ä
  EXPECT_EQ(PosixPolicy().IdentityKey("/Work/Site/"), "/Work/Site");
  EXPECT_NE(PosixPolicy().IdentityKey("/Work"), PosixPolicy().IdentityKey("/work"));
  // Bytes that are not UTF-8 survive unchanged.
  EXPECT_EQ(WindowsPolicy().IdentityKey("C:\\\xFF"), "c:\\\xFF");
}

TEST(PathPolicies, NamesAFolderEntryCanBear) {
  struct Case {
    std::string name;
    bool posix;
    bool windows;
  } cases[] = {
      {"index.html", true, true},
      {" lead.txt", true, true},
      {"\u6587\u6863 \u2603.txt", true, true},
      {"COM0.txt", true, true},
      {"LPT10", true, true},
      {"CONSOLE", true, true},
      {"com\u2074.txt", true, true},
      {"CONIN", true, true},
      {std::string(255, 'x'), true, true},
      {std::string(255 * 3, '\xE2'), true, false},  // not UTF-8
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"a/b", false, false},
      {std::string("a\0b", 3), false, false},
      {"a*b.txt", true, false},
      {"a?b", true, false},
      {"a<b>.txt", true, false},
      {"a|b.txt", true, false},
      {"a\"b.txt", true, false},
      {"a:b", true, false},
      {"a\\b", true, false},
      {"tab\there", true, false},
      {"dot.", true, false},
      {"space ", true, false},
      {"CON", true, false},
      {"nul.txt", true, false},
      {"Aux.tar.gz", true, false},
      {"CON .txt", true, false},
      {"prn  ", true, false},
      {"CONIN$", true, false},
      {"conout$.txt", true, false},
      {"COM1.log", true, false},
      {"lpt9", true, false},
      {"COM\u00b9.txt", true, false},
      {"com\u00b2", true, false},
      {"LPT\u00b3.log", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PosixPolicy().CanName(c.name), c.posix) << c.name;
    EXPECT_EQ(WindowsPolicy().CanName(c.name), c.windows) << c.name;
  }
  // 255 UTF-16 units: an astral character counts twice.
  const std::string astral = "\U0001F600";
  std::string units_255 = std::string(253, 'x') + astral;
  EXPECT_TRUE(WindowsPolicy().CanName(units_255));
  EXPECT_FALSE(WindowsPolicy().CanName(units_255 + "x"));

  EXPECT_TRUE(WindowsPolicy().CanHoldRelative("dir/sub/file.txt"));
  EXPECT_FALSE(WindowsPolicy().CanHoldRelative("dir/CON/file.txt"));
  EXPECT_FALSE(WindowsPolicy().CanHoldRelative("dir/a?b.txt"));
  EXPECT_TRUE(PosixPolicy().CanHoldRelative("dir/a?b.txt"));
  EXPECT_FALSE(PosixPolicy().CanHoldRelative("dir//file"));
}

}  // namespace
}  // namespace platform
