// Reading and writing stored expiry times.
#include "credentialstore/time_text.h"

#include <gtest/gtest.h>

#include "credentialstore/errors.h"

namespace credentialstore {
namespace {

using namespace std::chrono;

// Each row is checked in both directions, so its text must be the exact output and also read back
// as the same instant. The 120us row, for example, drops the trailing zeros of .000120000.
TEST(TimeTextTest, FormatsUTCWithTheFractionOnlyAsFarAsNeeded) {
  const Time base = sys_days{2026y / 8 / 13} + 5h + 34min + 24s;
  struct Case {
    Time time;
    const char* text;
  };
  // The last row lies before the epoch: -1ns has to round down to the previous second and leave
  // .999999999, not truncate towards zero.
  for (const Case& c : {Case{base, "2026-08-13T05:34:24Z"}, Case{base + 500ms, "2026-08-13T05:34:24.5Z"},
                        Case{base + 1ns, "2026-08-13T05:34:24.000000001Z"},
                        Case{base + 120us, "2026-08-13T05:34:24.00012Z"},
                        Case{Time{} - 1ns, "1969-12-31T23:59:59.999999999Z"}}) {
    EXPECT_EQ(FormatTime(c.time), c.text);
    EXPECT_EQ(*ParseTime(c.text), c.time) << c.text;
  }
}

TEST(TimeTextTest, ReadsOffsetsAndRefusesOtherForms) {
  const Time utc = sys_days{2026y / 8 / 13} + 5h + 34min + 24s;
  // The offset is subtracted to reach UTC: 07:34:24 less two hours, and below 00:04:24 plus five
  // and a half, both give 05:34:24.
  EXPECT_EQ(*ParseTime("2026-08-13T07:34:24+02:00"), utc);
  EXPECT_EQ(*ParseTime("2026-08-13T00:04:24.0-05:30"), utc);
  EXPECT_EQ(*ParseTime("2024-02-29T00:00:00Z"), sys_days{2024y / 2 / 29});
  // The last two rows are well formed, but their years lie outside what a signed 64-bit nanosecond
  // count can hold, roughly 1677 to 2262.
  for (const char* bad : {"", "2026-08-13", "2026-08-13 05:34:24Z", "2026-08-13T05:34:24", "2026-08-13T05:34:24z",
                          "2026-02-30T00:00:00Z", "2026-08-13T24:00:00Z", "2026-08-13T05:34:60Z",
                          "2026-08-13T05:34:24.Z", "2026-08-13T05:34:24.1234567890Z", "2026-08-13T05:34:24+0200",
                          "2026-08-13T05:34:24+24:00", "2026-8-13T05:34:24Z", "+2026-08-13T05:34:24Z",
                          "2026-08-13T05:34:24Z ", "2026-08-13T05:34:24ZZ", "9999-12-31T23:59:59Z",
                          "0001-01-01T00:00:00Z"}) {
    auto parsed = ParseTime(bad);
    EXPECT_FALSE(parsed.ok()) << bad;
    // A text accepted by mistake has no error to read; the guard lets the loop go on to the
    // remaining rows.
    if (!parsed.ok()) {
      EXPECT_TRUE(parsed.error().Is(kErrInvalid));
    }
  }
}

}  // namespace
}  // namespace credentialstore
