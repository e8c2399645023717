// RFC 3339 timestamps: strict parsing, canonical formatting and arithmetic kept in whole seconds
// plus nanoseconds.
#include "timestamp/timestamp.h"

#include <cstdio>

namespace timestamp {

namespace {

namespace chr = std::chrono;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Reads `count` ASCII digits at `pos` into a number within [min, max].
bool ReadNumber(std::string_view s, std::size_t pos, std::size_t count, int min, int max, int& out) {
  // The caller must have checked that pos + count lies within the text, as nothing here does. A
  // non-digit leaves `out` untouched, while a number out of range is stored and still reported as
  // false.
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  out = value;
  return value >= min && value <= max;
}

bool IsDigit(std::string_view s, std::size_t pos) { return pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; }

// Needs a month from 1 to 12. Leap years follow the Gregorian rule: February has 29 days in 2024
// and 28 in 2023.
int DaysIn(int year, int month) {
  const chr::year_month_day_last last{chr::year{year} / chr::month{static_cast<unsigned>(month)} / chr::last};
  return static_cast<int>(static_cast<unsigned>(last.day()));
}

// Days relative to 1970-01-01, negative before it: 1969-12-31 gives -1.
std::int64_t DaysFromCivil(int year, int month, int day) {
  const chr::sys_days days{chr::year{year} / chr::month{static_cast<unsigned>(month)} / chr::day{static_cast<unsigned>(day)}};
  return days.time_since_epoch().count();
}

// Floor division, for seconds before the epoch.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

// Going through Add brings any nanosecond count into range: FromUnix(0, -1) becomes second -1 with
// 999,999,999 nanoseconds.
Timestamp Timestamp::FromUnix(std::int64_t seconds, std::int32_t nanoseconds) {
  return Timestamp(seconds, 0, 0, true).Add(chr::nanoseconds(nanoseconds));
}

Timestamp Timestamp::FromSystem(chr::system_clock::time_point time) {
  // Flooring keeps the remainder non-negative: -1 ns splits into second -1 and 999,999,999 ns,
  // where plain division would give 0 and -1.
  const auto ns = chr::duration_cast<chr::nanoseconds>(time.time_since_epoch()).count();
  const std::int64_t seconds = FloorDiv(ns, kNanosPerSecond);
  return Timestamp(seconds, static_cast<std::int32_t>(ns - seconds * kNanosPerSecond), 0, true);
}

base::Result<Timestamp> Timestamp::Parse(std::string_view s, ExtraDigits extra) {
  constexpr std::string_view kLayout = "2006-01-02T15:04:05";
  // This length check covers the fixed positions read below, up to index 18.
  if (s.size() < kLayout.size()) return kInvalid;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The order of the tests counts: year and month must be read and in range before DaysIn uses
  // them to bound the day.
  if (!ReadNumber(s, 0, 4, 0, 9999, year) || !ReadNumber(s, 5, 2, 1, 12, month) ||
      !ReadNumber(s, 8, 2, 1, DaysIn(year, month), day) || !ReadNumber(s, 11, 2, 0, 23, hour) ||
      !ReadNumber(s, 14, 2, 0, 59, minute) || !ReadNumber(s, 17, 2, 0, 59, second)) {
    return kInvalid;
  }
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return kInvalid;
  s.remove_prefix(kLayout.size());

  std::int32_t nanos = 0;
  // A point without a digit after it is not consumed, so the zone check below refuses it.
  if (s.size() >= 2 && s[0] == '.' && IsDigit(s, 1)) {
    std::size_t n = 1;
    // The first digit is worth 100,000,000 ns, so ".25" adds 200,000,000 and 50,000,000.
    std::int32_t scale = 100'000'000;
    for (; IsDigit(s, n); ++n) {
      nanos += (s[n] - '0') * scale;
      scale /= 10;  // reaches 0 after the ninth digit, so later digits are dropped
    }
    // n includes the point, so nine digits give n = 10 and a tenth gives 11.
    if (n > 10 && extra == ExtraDigits::kRefuse) return kInvalid;
    s.remove_prefix(n);
  }

  int offset = 0;
  bool utc = true;
  if (s != "Z") {
    int oh = 0, om = 0;
    // The size test comes first so that the indexing after it stays in bounds; it also refuses
    // trailing text.
    if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':' || !ReadNumber(s, 1, 2, 0, 23, oh) ||
        !ReadNumber(s, 4, 2, 0, 59, om)) {
      return kInvalid;
    }
    // The sign applies to hours and minutes together: "-05:30" is -330.
    offset = (s[0] == '-' ? -1 : 1) * (oh * 60 + om);
    utc = false;
  }
  // The fields give local time, so the offset is subtracted to get the instant: 10:00:00+08:00 is
  // stored as 02:00:00 UTC.
  const std::int64_t local = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return Timestamp(local - static_cast<std::int64_t>(offset) * 60, nanos, offset, utc);
}

base::Result<Timestamp> Timestamp::ParseCanonical(std::string_view text) {
  base::Result<Timestamp> t = Parse(text);
  // Parse drops digits past the ninth here, but such a text still fails, since Format writes nine
  // at most.
  if (!t.ok() || t->Format() != text) return kInvalid;
  return t;
}

std::string Timestamp::Format() const {
  const std::int64_t local = seconds_ + static_cast<std::int64_t>(offset_minutes_) * 60;
  // Flooring keeps in_day within 0 to 86399 before the epoch too: local -1 gives day -1 and 86399,
  // which prints as 1969-12-31T23:59:59.
  const std::int64_t days = FloorDiv(local, 86400);
  const std::int64_t in_day = local - days * 86400;
  const chr::year_month_day date{chr::sys_days{chr::days{days}}};
  const int year = static_cast<int>(date.year());
  char buffer[64];
  // The sign is printed apart because %04d would count it in the width. Year -1 arises when
  // 0000-01-01T00:00:00+01:00 is turned to UTC.
  int n = std::snprintf(buffer, sizeof buffer, "%s%04d-%02u-%02uT%02d:%02d:%02d", year < 0 ? "-" : "",
                        year < 0 ? -year : year, static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                        static_cast<int>(in_day / 3600), static_cast<int>(in_day / 60 % 60), static_cast<int>(in_day % 60));
  std::string out(buffer, static_cast<std::size_t>(n));
  if (nanos_ != 0) {
    std::snprintf(buffer, sizeof buffer, ".%09d", nanos_);
    std::string fraction(buffer);
    // Since nanos_ is not zero, a digit always remains after the point: ".500000000" becomes ".5".
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += fraction;
  }
  if (offset_minutes_ == 0) {
    out += 'Z';
  } else {
    // Splitting the magnitude keeps a second minus sign out of the minutes: -330 prints as
    // "-05:30".
    const int m = offset_minutes_ < 0 ? -offset_minutes_ : offset_minutes_;
    n = std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", offset_minutes_ < 0 ? '-' : '+', m / 60, m % 60);
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

base::Result<chr::system_clock::time_point> Timestamp::ToSystem() const {
  using Duration = chr::system_clock::duration;
  // One second is held back at each end so that adding nanos_ cannot overflow the clock's
  // duration.
  constexpr std::int64_t kMaxSeconds = chr::duration_cast<chr::seconds>(Duration::max()).count() - 1;
  constexpr std::int64_t kMinSeconds = chr::duration_cast<chr::seconds>(Duration::min()).count() + 1;
  if (seconds_ > kMaxSeconds || seconds_ < kMinSeconds) return kOutOfRange;
  return chr::system_clock::time_point(chr::duration_cast<Duration>(chr::seconds(seconds_)) +
                                       chr::duration_cast<Duration>(chr::nanoseconds(nanos_)));
}

bool Timestamp::IsZero() const { return seconds_ == kZeroTimeSeconds && nanos_ == 0; }

Timestamp Timestamp::InUTC() const { return Timestamp(seconds_, nanos_, 0, true); }

Timestamp Timestamp::InOffset(int offset_minutes) const { return Timestamp(seconds_, nanos_, offset_minutes, false); }

Timestamp Timestamp::Add(chr::nanoseconds d) const {
  const std::int64_t count = d.count();
  // Division truncates toward zero, so the remainder has the sign of `d` and the sum stays between
  // -999,999,999 and 1,999,999,998. One carry or borrow is therefore enough.
  std::int64_t seconds = seconds_ + count / kNanosPerSecond;
  std::int64_t nanos = nanos_ + count % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  } else if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    ++seconds;
  }
  return Timestamp(seconds, static_cast<std::int32_t>(nanos), offset_minutes_, utc_);
}

Timestamp Timestamp::Truncate(chr::nanoseconds unit) const {
  const std::int64_t u = unit.count();
  // A unit that does not divide one second, or is not positive, leaves the time unchanged. For the
  // others only nanos_ has to change, as whole seconds are already multiples: 123,456,789 at a
  // unit of 1,000 becomes 123,456,000.
  if (u <= 0 || kNanosPerSecond % u != 0) return *this;
  return Timestamp(seconds_, static_cast<std::int32_t>(nanos_ - nanos_ % u), offset_minutes_, utc_);
}

}  // namespace timestamp
