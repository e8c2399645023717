#include <gtest/gtest.h>

#include <string>

#include "content/content.h"

namespace content {
namespace {

// `segments` segments of `width` bytes joined by "/".
std::string PathOf(int segments, int width) {
  std::string path;
  for (int i = 0; i < segments; ++i) {
    if (i > 0) path += '/';
    path += std::string(static_cast<std::size_t>(width), 'a' + static_cast<char>(i % 26));
  }
  return path;
}

const std::string kAccepted[] = {
    "index.html",
    "a b/c d.txt",
    " leading space",
    ".hidden",
    "a..b",
    "COM0",
    "LPT10",
    "CONSOLE",
    "con_",
    "com1x",
    "COM\u2074",  // only the superscripts one to three name ports
    "dir.d/file",
    "*?<>|\"'.txt",
    "\u00e9\u4e2d\U0001F600",
    std::string(512, 'x'),
    PathOf(20, 1),
    PathOf(16, 31),  // 16 * 31 + 15 = 511 bytes
};

TEST(CanonicalPath, AcceptsUnchanged) {
  for (const std::string& path : kAccepted) {
    SCOPED_TRACE(path);
    auto got = CanonicalPath(path);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, path);
  }
}

struct Normalised {
  std::string_view given, want;
};

constexpr Normalised kNormalised[] = {
    {"e\u0301.txt", "\u00e9.txt"},
    {"dir/A\u030a", "dir/\u00c5"},
    {"\u212b", "\u00c5"},  // the Angstrom sign has a canonical decomposition to A with ring
};

TEST(CanonicalPath, ComposesToNFC) {
  for (const auto& c : kNormalised) {
    SCOPED_TRACE(c.given);
    auto got = CanonicalPath(c.given);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
  // The limit applies after composition: 256 two-byte characters written decomposed (768 bytes).
  std::string decomposed;
  for (int i = 0; i < 256; ++i) decomposed += "e\u0301";
  auto composed = CanonicalPath(decomposed);
  ASSERT_TRUE(composed.ok());
  EXPECT_EQ(composed->size(), 512u);
}

const std::string kRefused[] = {
    "",
    "/a",
    "a/",
    "a//b",
    ".",
    "..",
    "a/./b",
    "a/../b",
    "name.",
    "name ",
    "dir./x",
    "a:b",
    "a\\b",
    "C:/x",
    "nul",
    "NUL",
    "Com3.log",
    "Aux.txt",
    "lpt1.tar.gz",
    "dir/con",
    "COM\u00b9.txt",
    "com\u00b2",
    "LPT\u00b3.log",
    "dir/lpt\u00b9/x",
    "a\tb",
    "a\x7f" "b",
    "a\u0085b",
    "a\x01",
    std::string("a\0b", 3),
    "\xff",
    "\xc3",
    "\xed\xa0\x80",  // a surrogate
    std::string(513, 'x'),
    PathOf(21, 1),
};

TEST(CanonicalPath, RefusesNonCanonical) {
  for (const std::string& path : kRefused) {
    SCOPED_TRACE(path);
    auto got = CanonicalPath(path);
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_TRUE(got.error().Is(domain::kErrInvalidPath));
    EXPECT_EQ(got.error().message(), "invalid_path");
  }
}

}  // namespace
}  // namespace content
