// RFC 3339 times as the program stores and sends them. A Timestamp is an instant with
// nanosecond precision together with the UTC offset it was received in, so that a time read
// from a file or an answer can be written back in the same zone. Parsing and formatting follow
// the rules of Go's time package for its RFC3339 layouts, which the stored files and the
// service's texts were written with:
//   - parse: YYYY-MM-DDTHH:MM:SS, an optional fraction of one or more digits (digits past the
//     ninth are dropped, or refused where a record is only ever written with nine at most), then
//     "Z" or ±hh:mm. Upper-case T and Z only; year 0000 to 9999; the
//     day must exist in its month; hour 23, minute 59 and second 59 at most (a leap second 60
//     is refused); offset hours up to 23, minutes up to 59.
//   - format: the fraction with trailing zeros removed and no point when it is zero; "Z" for a
//     zero offset, +hh:mm or -hh:mm otherwise.
// So a canonical text is one that formats back to itself: "2026-08-13T10:00:00Z" is, while
// "…10:00:00.000Z" and "…10:00:00+00:00" are not.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace timestamp {

inline constexpr base::Sentinel kInvalid{"timestamp_invalid", "invalid RFC 3339 time"};
inline constexpr base::Sentinel kOutOfRange{"timestamp_out_of_range", "time outside the range of the system clock"};

// What Parse does with fraction digits past the ninth, which no instant here can hold.
enum class ExtraDigits {
  kDrop,    // as Go's parser does: texts from the service and older files read as before
  kRefuse,  // a text this program wrote never has them, so one that does was not written by it
};

class Timestamp {
 public:
  // The zero time, 0001-01-01T00:00:00Z, which several records treat as "no time".
  Timestamp() = default;

  // An instant in UTC.
  static Timestamp FromUnix(std::int64_t seconds, std::int32_t nanoseconds = 0);
  static Timestamp FromSystem(std::chrono::system_clock::time_point time);

  // Parses an RFC 3339 text (see the file comment). Fails with kInvalid.
  static base::Result<Timestamp> Parse(std::string_view text, ExtraDigits extra = ExtraDigits::kDrop);
  // Parses a text that must also be canonical: Format gives it back byte for byte (so no
  // trailing zero in the fraction and "Z" rather than +00:00). Fails with kInvalid. Whether
  // the time must also be in UTC is the caller's test of utc().
  static base::Result<Timestamp> ParseCanonical(std::string_view text);

  // RFC 3339 with nanoseconds, trailing zeros dropped; "Z" for a zero offset.
  std::string Format() const;

  // The instant as a system clock time; fails with kOutOfRange outside the clock's range
  // (about the years 1678 to 2261 with a nanosecond clock).
  base::Result<std::chrono::system_clock::time_point> ToSystem() const;

  std::int64_t unix_seconds() const { return seconds_; }
  std::int32_t nanoseconds() const { return nanos_; }
  // Offset east of UTC in minutes (+08:00 is 480).
  int offset_minutes() const { return offset_minutes_; }
  // Whether the time is in UTC proper: parsed with "Z" or made in UTC. A time parsed with
  // +00:00 has offset 0 but is not in UTC (it still formats with "Z").
  bool utc() const { return utc_; }
  // Whether the instant is the zero time, in whatever offset.
  bool IsZero() const;

  // The same instant in UTC, or at a fixed offset (minutes east, within ±23:59).
  Timestamp InUTC() const;
  Timestamp InOffset(int offset_minutes) const;

  // The instant moved by `d`, keeping the offset.
  Timestamp Add(std::chrono::nanoseconds d) const;
  // The instant rounded down to a multiple of `unit` (which must divide one second, e.g.
  // microseconds), keeping the offset.
  Timestamp Truncate(std::chrono::nanoseconds unit) const;

  // Instants compare by time alone, whatever their offsets.
  friend bool operator==(const Timestamp& a, const Timestamp& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  friend std::weak_ordering operator<=>(const Timestamp& a, const Timestamp& b) {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  Timestamp(std::int64_t seconds, std::int32_t nanos, int offset_minutes, bool utc)
      : seconds_(seconds), nanos_(nanos), offset_minutes_(offset_minutes), utc_(utc) {}

  // Seconds of 0001-01-01T00:00:00Z relative to the Unix epoch.
  static constexpr std::int64_t kZeroTimeSeconds = -62135596800;

  std::int64_t seconds_ = kZeroTimeSeconds;  // since the Unix epoch
  std::int32_t nanos_ = 0;                   // 0 to 999,999,999
  int offset_minutes_ = 0;
  bool utc_ = true;
};

}  // namespace timestamp
