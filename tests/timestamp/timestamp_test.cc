/*
 * Pins down how date-time texts become Timestamp values and how those are written back, compared,
 * shifted and converted. One table drives two tests, with extra fraction digits dropped in one and
 * refused in the other, so a new row is checked both ways. Comparison goes by the instant alone,
 * while the offset travels with the value and shows up again in Format. The remaining tests cover
 * canonical texts, the zero time, and the ways to and from Unix seconds and the system clock,
 * including instants before 1970.
 */
#include "timestamp/timestamp.h"

#include <gtest/gtest.h>

namespace timestamp {
namespace {

using namespace std::chrono_literals;
namespace chr = std::chrono;

struct ParseCase {
  const char* text;
  const char* formatted;  // null: the text must be refused
  // Signed minutes for the whole offset: -05:30 is -(5 * 60 + 30) = -330, and +23:59 is 1439.
  int offset_minutes = 0;
  // True for a text ending in Z. A written +00:00 has offset 0 too and is formatted as Z, but it
  // reads as false.
  bool utc = true;
};

// What parses, and how it is written back; a text equal to its formatting is canonical.
const ParseCase kParseCases[] = {
    {"2026-08-13T10:00:00Z", "2026-08-13T10:00:00Z"},
    {"2026-08-13T10:00:00.000Z", "2026-08-13T10:00:00Z"},
    {"2026-08-13T10:00:00+00:00", "2026-08-13T10:00:00Z", 0, false},
    {"2026-08-13T10:00:00-00:00", "2026-08-13T10:00:00Z", 0, false},
    {"2026-08-13T18:00:00+08:00", "2026-08-13T18:00:00+08:00", 480, false},
    {"2026-01-01T02:00:00-05:30", "2026-01-01T02:00:00-05:30", -330, false},
    {"2026-08-13T10:00:00+23:59", "2026-08-13T10:00:00+23:59", 1439, false},
    {"2026-03-01T10:00:00.5Z", "2026-03-01T10:00:00.5Z"},
    {"2026-03-01T10:00:00.50Z", "2026-03-01T10:00:00.5Z"},
    {"2026-03-01T10:00:00.000000001Z", "2026-03-01T10:00:00.000000001Z"},
    {"2026-03-01T10:00:00.1234567899Z", "2026-03-01T10:00:00.123456789Z"},  // tenth digit dropped, not rounded
    {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
    {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
    {"0000-02-29T00:00:00Z", "0000-02-29T00:00:00Z"},
    {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
    {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
    {"2023-02-29T00:00:00Z", nullptr},
    {"1900-02-29T00:00:00Z", nullptr},
    {"2026-04-31T00:00:00Z", nullptr},
    {"2026-00-10T00:00:00Z", nullptr},
    {"2026-13-10T00:00:00Z", nullptr},
    {"2026-12-00T00:00:00Z", nullptr},
    {"2026-12-31T23:59:60Z", nullptr},
    {"2026-12-31T24:00:00Z", nullptr},
    {"2026-12-31T23:60:00Z", nullptr},
    {"2026-08-13t10:00:00Z", nullptr},
    {"2026-08-13T10:00:00z", nullptr},
    {"2026-08-13 10:00:00Z", nullptr},
    {"2026-08-13T10:00:00", nullptr},
    {"2026-08-13T10:00Z", nullptr},
    {"2026-8-13T10:00:00Z", nullptr},
    {"+2026-08-13T10:00:00Z", nullptr},
    {"2026-08-13T10:00:00.Z", nullptr},
    {"2026-08-13T10:00:00,5Z", nullptr},
    {"2026-08-13T10:00:00+24:00", nullptr},
    {"2026-08-13T10:00:00+08:60", nullptr},
    {"2026-08-13T10:00:00+0800", nullptr},
    {"2026-08-13T10:00:00+08:00:00", nullptr},
    {"2026-08-13T10:00:00ZZ", nullptr},
    {" 2026-08-13T10:00:00Z", nullptr},
    {"2026-08-13T10:00:00Z ", nullptr},
    {"", nullptr},
};

TEST(TimestampParse, Table) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.text);
    base::Result<Timestamp> t = Timestamp::Parse(c.text);
    // For a refused text the offset and utc columns are not looked at.
    if (c.formatted == nullptr) {
      ASSERT_FALSE(t.ok());
      EXPECT_TRUE(t.error().Is(kInvalid));
      continue;
    }
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->Format(), c.formatted);
    EXPECT_EQ(t->offset_minutes(), c.offset_minutes);
    EXPECT_EQ(t->utc(), c.utc);
    // Whatever was read, the formatted text reads back as the same instant and offset.
    base::Result<Timestamp> again = Timestamp::Parse(t->Format());
    ASSERT_TRUE(again.ok());
    // utc() is left out on purpose of this comparison: +00:00 is written back as Z, so the second
    // reading turns the flag from false to true.
    EXPECT_EQ(*again, *t);
    EXPECT_EQ(again->Format(), c.formatted);
  }
}

// Refusing extra digits changes nothing but a fraction of ten or more digits: every case of the
// table reads as before, and the one whose tenth digit was dropped is refused.
TEST(TimestampParse, RefusingExtraDigitsRefusesOnlyThem) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.text);
    base::Result<Timestamp> refused = Timestamp::Parse(c.text, ExtraDigits::kRefuse);
    // Compared as string_view, since == on two char pointers would compare addresses. No other
    // accepted row has more than nine fraction digits.
    if (std::string_view(c.text) == "2026-03-01T10:00:00.1234567899Z") {
      ASSERT_FALSE(refused.ok());
      EXPECT_TRUE(refused.error().Is(kInvalid));
      continue;
    }
    // Rows that are refused anyway must stay refused in this mode.
    ASSERT_EQ(refused.ok(), c.formatted != nullptr);
    if (refused.ok()) {
      EXPECT_EQ(refused->Format(), c.formatted);
    }
  }
  // Ten zeros would lose nothing by being cut, yet they are refused: the number of digits decides,
  // not their value.
  EXPECT_FALSE(Timestamp::Parse("2026-03-01T10:00:00.0000000000Z", ExtraDigits::kRefuse).ok());
  EXPECT_FALSE(Timestamp::Parse("2026-03-01T10:00:00.123456789012+08:00", ExtraDigits::kRefuse).ok());
}

TEST(TimestampParse, CanonicalTexts) {
  struct Case {
    const char* text;
    bool canonical;
    bool utc;
  };
  const Case cases[] = {
      {"2026-08-13T10:00:00Z", true, true},
      {"2026-08-13T10:00:00.5Z", true, true},
      {"2026-08-13T18:00:00+08:00", true, false},
      {"2026-08-13T10:00:00.000Z", false, false},
      {"2026-08-13T10:00:00.50Z", false, false},
      {"2026-08-13T10:00:00+00:00", false, false},
      {"2026-08-13T10:00:00z", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<Timestamp> t = Timestamp::ParseCanonical(c.text);
    // Canonical means equal to what Format would write. Several of the refused texts are valid for
    // Parse, such as .50Z, which Format writes as .5Z.
    ASSERT_EQ(t.ok(), c.canonical);
    if (t.ok()) EXPECT_EQ(t->utc(), c.utc);
    else EXPECT_TRUE(t.error().Is(kInvalid));
  }
}

TEST(Timestamp, OffsetsNameTheSameInstant) {
  auto utc = Timestamp::Parse("2026-08-13T10:00:00Z");
  auto east = Timestamp::Parse("2026-08-13T18:00:00+08:00");
  auto west = Timestamp::Parse("2026-01-01T02:00:00-05:30");
  ASSERT_TRUE(utc.ok() && east.ok() && west.ok());
  // Equality ignores the offset: 18:00 at +08:00 is 10:00 UTC.
  EXPECT_EQ(*utc, *east);
  EXPECT_EQ(east->InUTC().Format(), "2026-08-13T10:00:00Z");
  // A western offset is added on the way to UTC: 02:00 + 5:30 = 07:30. The next line goes the
  // other way, 10:00 - 5:30 = 04:30.
  EXPECT_EQ(west->InUTC().Format(), "2026-01-01T07:30:00Z");
  EXPECT_EQ(utc->InOffset(-330).Format(), "2026-08-13T04:30:00-05:30");
  EXPECT_EQ(utc->unix_seconds(), 1786615200);
  EXPECT_LT(*west, *utc);
}

TEST(Timestamp, ZeroTime) {
  auto zero = Timestamp::Parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(zero->IsZero());
  // A default-constructed value is the first instant of year 1 in UTC, which is what IsZero tests
  // for.
  EXPECT_EQ(*zero, Timestamp());
  EXPECT_EQ(Timestamp().Format(), "0001-01-01T00:00:00Z");
  // The eight hours cancel out, so IsZero goes by the instant and not by the text or offset.
  EXPECT_TRUE(Timestamp::Parse("0001-01-01T08:00:00+08:00")->IsZero());
  EXPECT_FALSE(Timestamp().Add(1ns).IsZero());
  // A 64-bit count of nanoseconds reaches about 292 years either side of 1970, so year 1 has no
  // system clock value and must give an error rather than wrap.
  EXPECT_TRUE(Timestamp().ToSystem().error().Is(kOutOfRange));
}

TEST(Timestamp, SystemClockRoundTrip) {
  const chr::sys_days day = chr::year{2026} / 8 / 13;
  // The cast brings the sum, whose type follows its finest unit, to the clock's own duration.
  const auto tp = chr::time_point_cast<chr::system_clock::duration>(day + 10h + 500ms + 7ns);
  const Timestamp t = Timestamp::FromSystem(tp);
  EXPECT_EQ(t.Format(), "2026-08-13T10:00:00.500000007Z");
  EXPECT_EQ(*t.ToSystem(), tp);

  // One nanosecond before the epoch is second -1 plus 999999999 nanoseconds. Rounding the seconds
  // toward zero would leave a negative fraction instead.
  const Timestamp before_epoch = Timestamp::FromSystem(chr::system_clock::time_point(-1ns));
  EXPECT_EQ(before_epoch.Format(), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(*before_epoch.ToSystem(), chr::system_clock::time_point(-1ns));
  // The nanoseconds count forward from the second even when it is negative: -1 s + 0.5 s is half a
  // second before 1970.
  EXPECT_EQ(Timestamp::FromUnix(-1, 500'000'000).Format(), "1969-12-31T23:59:59.5Z");
  EXPECT_EQ(Timestamp::FromUnix(253402300799).Format(), "9999-12-31T23:59:59Z");
}

TEST(Timestamp, AddKeepsOffsetAndTruncateDropsDigits) {
  // A lease expiry plus six days, as replay deadlines are computed.
  auto half = Timestamp::Parse("2026-03-01T10:00:00.5Z");
  auto east = Timestamp::Parse("2026-03-01T18:00:00+08:00");
  ASSERT_TRUE(half.ok() && east.ok());
  // 518400 seconds are 6 * 86400, so 1 March becomes 7 March at the same time of day.
  EXPECT_EQ(half->Add(518400s).InUTC().Format(), "2026-03-07T10:00:00.5Z");
  EXPECT_EQ(east->Add(518400s).Format(), "2026-03-07T18:00:00+08:00");
  EXPECT_EQ(east->Add(518400s).InUTC().Format(), "2026-03-07T10:00:00Z");
  // Taking 600 ms from a half second has to borrow a whole one, giving 59.9; taking exactly 500 ms
  // leaves no fraction to write.
  EXPECT_EQ(half->Add(-600ms).Format(), "2026-03-01T09:59:59.9Z");
  EXPECT_EQ(half->Add(-500ms).Format(), "2026-03-01T10:00:00Z");

  auto fine = Timestamp::Parse("2026-03-01T10:00:00.123456789+01:00");
  ASSERT_TRUE(fine.ok());
  // Digits are cut, not rounded: .123456789 becomes .123456 and not .123457. The offset is kept.
  EXPECT_EQ(fine->Truncate(1us).Format(), "2026-03-01T10:00:00.123456+01:00");
  EXPECT_EQ(fine->Truncate(1s).Format(), "2026-03-01T10:00:00+01:00");
}

}  // namespace
}  // namespace timestamp
