// The embedded zone list and the zone test.
#include "task/timezones.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace task {
namespace {

// Checks the embedded zone names as raw text and then through the lookup built on them. The first
// test walks the data line by line, relying on the final newline to end the last name; the others
// try names that must pass or fail.
TEST(CanonicalTaskTimezones, TheEmbeddedListHasItsSizeOrderAndAreas) {
  std::string_view data = CanonicalTaskTimezoneData();
  EXPECT_EQ(data.size(), 6687u);
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data.back(), '\n');
  EXPECT_EQ(data.find('\r'), std::string_view::npos);

  std::map<std::string, int> areas;
  std::string previous;
  int lines = 0;
  for (std::size_t start = 0; start < data.size();) {
    std::size_t lf = data.find('\n', start);
    std::string name(data.substr(start, lf - start));
    // A strict comparison catches repeats as well as disorder. The empty starting value sorts
    // before the first name.
    EXPECT_LT(previous, name) << "out of order or repeated: " << name;
    ++areas[name.substr(0, name.find('/'))];
    previous = name;
    ++lines;
    start = lf + 1;
  }
  EXPECT_EQ(lines, 407);
  EXPECT_EQ(CanonicalTaskTimezones().size(), 407u);
  // The counts add up to the 407 lines checked above. UTC has no entry here, yet the next test
  // expects it to be valid.
  const std::map<std::string, int> want{{"Africa", 52},    {"America", 140}, {"Antarctica", 11},
                                        {"Asia", 82},      {"Atlantic", 10}, {"Australia", 11},
                                        {"Europe", 52},    {"Indian", 11},   {"Pacific", 38}};
  EXPECT_EQ(areas, want);
}

TEST(ValidCanonicalTimezone, ListedNamesAndUTCOnly) {
  for (const char* name : {"Asia/Shanghai", "UTC", "Europe/Kyiv", "Asia/Kolkata", "America/Coyhaique"}) {
    EXPECT_TRUE(ValidCanonicalTimezone(name)) << name;
  }
  for (const char* name : {"Asia/Calcutta", "Europe/Kiev", "utc", "Etc/UTC", "GMT", "Local", "", "Europe/Vatican",
                           "America/Marigot", "asia/shanghai", "Asia/Shanghai "}) {
    EXPECT_FALSE(ValidCanonicalTimezone(name)) << name;
  }
}

TEST(ValidCanonicalTimezone, EveryListedZoneLoads) {
  // Ties the two functions together: a name in the list must also pass the validity test.
  for (const auto& name : CanonicalTaskTimezones()) EXPECT_TRUE(ValidCanonicalTimezone(name)) << name;
}

}  // namespace
}  // namespace task
