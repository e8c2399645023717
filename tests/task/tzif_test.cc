// The TZif check, on files built here: whole ones of each version, and each way one can be cut
// short or disagree with itself.
#include "task/tzif.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace task {
namespace {

void PutTzif32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift & 0xff));
}

struct TzifCounts {
  std::uint32_t isut = 2, isstd = 2, leap = 1, time = 3, type = 2, chars = 8;
};

std::string TzifHeaderBytes(char version, const TzifCounts& c) {
  std::string out = "TZif";
  out.push_back(version);
  out.append(15, '\0');
  for (std::uint32_t n : {c.isut, c.isstd, c.leap, c.time, c.type, c.chars}) PutTzif32(out, n);
  return out;
}

// A data block whose times take `time_size` bytes: transitions alternate between the two types,
// the types name "LMT" and "CST" and the second is daylight time.
std::string TzifBlock(const TzifCounts& c, int time_size) {
  std::string out;
  for (std::uint32_t i = 0; i < c.time; ++i) out.append(static_cast<std::size_t>(time_size), static_cast<char>(i));
  for (std::uint32_t i = 0; i < c.time; ++i) out.push_back(static_cast<char>(i % 2));
  for (std::uint32_t i = 0; i < c.type; ++i) {
    PutTzif32(out, 28800);
    out.push_back(static_cast<char>(i % 2));
    out.push_back(static_cast<char>(i == 0 ? 0 : 4));
  }
  std::string chars = "LMT";
  chars.push_back('\0');
  chars += "CST";
  chars.push_back('\0');
  chars.resize(c.chars, '\0');
  out += chars;
  out.append(static_cast<std::size_t>(c.leap) * static_cast<std::size_t>(time_size + 4), '\0');
  out.append(c.isstd, '\0');
  out.append(c.isut, '\0');
  return out;
}

std::string TzifV1(const TzifCounts& c = {}) { return TzifHeaderBytes('\0', c) + TzifBlock(c, 4); }

std::string TzifV2(char version = '2', const TzifCounts& first = {}, const TzifCounts& second = {},
               const std::string& footer = "\nCST-8\n") {
  return TzifHeaderBytes(version, first) + TzifBlock(first, 4) + TzifHeaderBytes(version, second) + TzifBlock(second, 8) + footer;
}

TEST(WholeTzif, WholeFilesOfEachVersion) {
  EXPECT_TRUE(WholeTzif(TzifV1()));
  for (char version : {'2', '3', '4'}) EXPECT_TRUE(WholeTzif(TzifV2(version))) << version;
  // What installed databases hold: a first block cut to one type, no transitions at all, and an
  // empty footer.
  TzifCounts slim{.isut = 0, .isstd = 0, .leap = 0, .time = 0, .type = 1, .chars = 4};
  EXPECT_TRUE(WholeTzif(TzifV2('2', slim, slim, "\n\n")));
  EXPECT_TRUE(WholeTzif(TzifV2('2', slim, TzifCounts{})));
}

TEST(WholeTzif, CutShortOrInconsistentFilesDoNot) {
  const std::string v2 = TzifV2();
  const std::size_t first_end = TzifV1().size();
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"nothing", ""},
      {"a header alone", TzifHeaderBytes('2', TzifCounts{})},
      {"another magic", "TZiF" + TzifV1().substr(4)},
      {"an unknown version", TzifV2('5')},
      {"a version 1 file with bytes after its block", TzifV1() + "x"},
      {"a version 1 file cut short", TzifV1().substr(0, TzifV1().size() - 1)},
      {"no local time type", TzifV1(TzifCounts{.isut = 0, .isstd = 0, .type = 0})},
      {"no designation characters", TzifV1(TzifCounts{.chars = 0})},
      {"standard flags for some types only", TzifV1(TzifCounts{.isstd = 1})},
      {"UT flags for some types only", TzifV1(TzifCounts{.isut = 3, .type = 3})},
      {"no second header", v2.substr(0, first_end)},
      {"a second header of another version", TzifV1() + TzifHeaderBytes('3', TzifCounts{}) + TzifBlock(TzifCounts{}, 8) + "\n\n"},
      {"a second block cut short", v2.substr(0, v2.size() - 8)},
      {"no footer", v2.substr(0, v2.size() - 7)},
      {"a footer without its last newline", v2.substr(0, v2.size() - 1)},
      {"a footer of two lines", TzifV2('2', TzifCounts{}, TzifCounts{}, "\nCST-8\nx\n")},
      {"bytes after the footer", v2 + "x"},
  };
  for (const Case& c : cases) EXPECT_FALSE(WholeTzif(c.bytes)) << c.what;
}

TEST(WholeTzif, EveryIndexMustPointInside) {
  const std::string v2 = TzifV2();
  const std::size_t block = TzifV1().size() + 44;  // the second block's start
  const TzifCounts c;
  const std::function<void(std::string&)> edits[] = {
      // a transition to a type past the last
      [&](std::string& b) { b[block + c.time * 8] = 2; },
      // a daylight flag of 2
      [&](std::string& b) { b[block + c.time * 9 + 4] = 2; },
      // a designation past the characters
      [&](std::string& b) { b[block + c.time * 9 + 5] = static_cast<char>(c.chars); },
  };
  for (const auto& edit : edits) {
    std::string bytes = v2;
    edit(bytes);
    EXPECT_FALSE(WholeTzif(bytes));
  }
}

}  // namespace
}  // namespace task
