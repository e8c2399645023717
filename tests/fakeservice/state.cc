// The fake's in-memory model of the service.
#include "fakeservice/state.h"

#include <date/date.h>

#include <algorithm>

namespace fakeservice {

// Makes the random identifiers and credentials the routes hand out, finds callers by credential,
// and converts times between wire text and clock values. Token and Uuid draw from the state's one
// generator, and NewInstallation uses both to store a record that Authenticate later finds by its
// credential. ParseWireTime turns request text into a WireTime, which IsZeroTime tests and
// FormatMicros prints.
std::string State::Token(std::size_t length) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Both bounds are inclusive, so 0 to 63 reaches all 64 characters and never the terminating
  // null.
  std::uniform_int_distribution<int> pick(0, 63);
  std::string out(length, '\0');
  for (auto& c : out) c = kAlphabet[pick(random)];
  return out;
}

std::string State::Uuid() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uniform_int_distribution<int> pick(0, 15);
  std::string out = "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx";
  for (auto& c : out) {
    if (c == 'x') c = kHex[pick(random)];
    // 8 plus 0 to 3 gives 8, 9, a or b, the variant digit of a version 4 UUID. A digit just
    // written for an x is never y, so no character is drawn twice.
    if (c == 'y') c = kHex[8 + pick(random) % 4];
  }
  return out;
}

// An empty user_id makes a new user as well. The credential is also the map key, which is what
// lets Authenticate look it up directly.
Installation State::NewInstallation(const std::string& user_id) {
  Installation inst{Uuid(), user_id.empty() ? Uuid() : user_id, "ic_" + Token(43)};
  installations[inst.credential] = inst;
  return inst;
}

// The pointer leads into the map: later insertions leave it valid, erasing the entry does not.
const Installation* State::Authenticate(const std::string& bearer) const {
  auto it = installations.find(bearer);
  return it == installations.end() ? nullptr : &it->second;
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  return date::format("%FT%TZ", std::chrono::floor<std::chrono::seconds>(t));
}

bool WireTime::IsZeroTime() const {
  return nanos == 0 && seconds == date::sys_days{date::year{1} / 1 / 1};
}

namespace {

// The number in text[at, at + width) when every one of those characters is a digit.
std::optional<int> Number(std::string_view text, std::size_t at, std::size_t width) {
  if (at + width > text.size()) return std::nullopt;
  int n = 0;
  for (char c : text.substr(at, width)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

std::optional<WireTime> ParseWireTime(std::string_view text) {
  // 2006-01-02T15:04:05 at fixed places.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  auto year = Number(text, 0, 4), month = Number(text, 5, 2), day = Number(text, 8, 2);
  auto hour = Number(text, 11, 2), minute = Number(text, 14, 2), second = Number(text, 17, 2);
  // Second 60 is refused, so a leap second does not parse.
  if (!year || !month || !day || !hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  const date::year_month_day ymd{date::year{*year}, date::month(static_cast<unsigned>(*month)),
                                 date::day(static_cast<unsigned>(*day))};
  // Catches what the digit checks let through, such as month 13 or 30 February.
  if (!ymd.ok()) return std::nullopt;

  std::string_view rest = text.substr(19);
  std::int64_t nanos = 0;
  if (!rest.empty() && rest[0] == '.') {
    std::size_t digits = 1;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 1) return std::nullopt;
    // Cut to nine digits, then padded on the right: ".5" becomes "500000000", half a second in
    // nanoseconds.
    std::string fraction(rest.substr(1, std::min<std::size_t>(digits - 1, 9)));
    fraction.resize(9, '0');
    nanos = std::stoll(fraction);
    rest.remove_prefix(digits);
  }

  std::chrono::minutes offset{0};
  if (rest != "Z") {
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') return std::nullopt;
    auto oh = Number(rest, 1, 2), om = Number(rest, 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = std::chrono::minutes(*oh * 60 + *om) * (rest[0] == '-' ? -1 : 1);
  }
  const std::chrono::sys_seconds local = date::sys_days{ymd} + std::chrono::hours{*hour} +
                                         std::chrono::minutes{*minute} + std::chrono::seconds{*second};
  // The offset is subtracted to reach UTC: 12:00:00+02:00 becomes 10:00:00.
  return WireTime{local - offset, nanos};
}

std::string FormatMicros(const WireTime& t) {
  std::string out = date::format("%FT%T", t.seconds);
  if (const std::int64_t micros = t.nanos / 1000; micros != 0) {
    std::string fraction = std::to_string(micros);
    // The leading zeros hold the place value: 1500 micros becomes "001500", and trimming the end
    // leaves ".0015".
    fraction.insert(0, 6 - fraction.size(), '0');
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += "." + fraction;
  }
  return out + "Z";
}

}  // namespace fakeservice
