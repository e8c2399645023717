// RFC 3339 reading and writing for stored expiry times.
#include "credentialstore/time_text.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "credentialstore/errors.h"

namespace credentialstore {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::hh_mm_ss;
using std::chrono::nanoseconds;

// The number written in `text[pos, pos + width)` when those are all digits.
std::optional<int> Digits(std::string_view text, std::size_t pos, std::size_t width) {
  if (pos + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool Separator(std::string_view text, std::size_t pos, char c) { return pos < text.size() && text[pos] == c; }

// Reads ".fraction" at `pos`, advancing past it; nothing when there is no dot.
std::optional<nanoseconds> Fraction(std::string_view text, std::size_t& pos) {
  if (!Separator(text, pos, '.')) return nanoseconds{0};
  std::size_t start = ++pos;
  std::int64_t value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 9) {
    value = value * 10 + (text[pos++] - '0');
  }
  std::size_t width = pos - start;
  if (width == 0 || (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')) return std::nullopt;
  for (std::size_t i = width; i < 9; ++i) value *= 10;
  return nanoseconds{value};
}

// Reads the zone at `pos` to the end of the text as an offset east of UTC.
std::optional<std::chrono::minutes> Zone(std::string_view text, std::size_t pos) {
  if (pos + 1 == text.size() && text[pos] == 'Z') return std::chrono::minutes{0};
  if (pos + 6 != text.size() || (text[pos] != '+' && text[pos] != '-') || !Separator(text, pos + 3, ':')) {
    return std::nullopt;
  }
  auto hours = Digits(text, pos + 1, 2);
  auto minutes = Digits(text, pos + 4, 2);
  if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  std::chrono::minutes offset{*hours * 60 + *minutes};
  return text[pos] == '-' ? -offset : offset;
}

}  // namespace

std::string FormatTime(Time time) {
  auto day = floor<days>(time);
  std::chrono::year_month_day date{day};
  hh_mm_ss<nanoseconds> clock{time - day};
  std::array<char, 40> buffer{};
  int n = std::snprintf(buffer.data(), buffer.size(), "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                        static_cast<int>(clock.seconds().count()));
  std::string text(buffer.data(), static_cast<std::size_t>(n));
  if (auto fraction = clock.subseconds().count(); fraction != 0) {
    std::snprintf(buffer.data(), buffer.size(), ".%09lld", static_cast<long long>(fraction));
    std::string digits(buffer.data());
    digits.erase(digits.find_last_not_of('0') + 1);
    text += digits;
  }
  return text + "Z";
}

base::Result<Time> ParseTime(std::string_view text) {
  auto year = Digits(text, 0, 4);
  auto month = Digits(text, 5, 2);
  auto day = Digits(text, 8, 2);
  auto hour = Digits(text, 11, 2);
  auto minute = Digits(text, 14, 2);
  auto second = Digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || !Separator(text, 4, '-') ||
      !Separator(text, 7, '-') || !Separator(text, 10, 'T') || !Separator(text, 13, ':') ||
      !Separator(text, 16, ':') || *hour > 23 || *minute > 59 || *second > 59) {
    return kErrInvalid;
  }
  std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month(static_cast<unsigned>(*month)),
                                   std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return kErrInvalid;
  std::size_t pos = 19;
  auto fraction = Fraction(text, pos);
  if (!fraction) return kErrInvalid;
  auto offset = Zone(text, pos);
  if (!offset) return kErrInvalid;
  // Whole seconds first: a nanosecond count overflows past the year 2262, which four year digits
  // reach.
  std::chrono::sys_seconds instant = std::chrono::sys_days{date} + std::chrono::hours{*hour} +
                                     std::chrono::minutes{*minute} + std::chrono::seconds{*second} - *offset;
  if (instant <= floor<std::chrono::seconds>(Time::min()) || instant >= floor<std::chrono::seconds>(Time::max())) {
    return kErrInvalid;
  }
  return Time{instant} + *fraction;
}

}  // namespace credentialstore
