/*
 * Recognises release texts, turns them into a family and three numbers, and orders two of them.
 * ParseNotifierRelease tries CodexVersionText first, then MatchesGeneralForm, and hands the
 * version text it cut out to VersionNumbers. CompareNotifierRelease works on two such results, and
 * RejectNotifierReplacement turns the order into a yes or no. No state is kept; the helpers pass
 * views into the caller's text, so that text must outlive them.
 */
#include "nativenotifier/release.h"

#include <algorithm>

#include "nativenotifier/profile.h"

namespace nativenotifier {
namespace {

constexpr std::string_view kCodexPrefix = "codex:";
constexpr std::size_t kCommitDigits = 40;
constexpr std::size_t kMaxGeneralLength = 64;

bool LowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool LowerHex(char c) { return Digit(c) || (c >= 'a' && c <= 'f'); }

// 1 to 64 characters of a-z, 0-9, ".", "+", "-", beginning and ending with a letter or digit.
bool MatchesGeneralForm(std::string_view value) {
  if (value.empty() || value.size() > kMaxGeneralLength) return false;
  if (!LowerAlnum(value.front()) || !LowerAlnum(value.back())) return false;
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return LowerAlnum(c) || c == '.' || c == '+' || c == '-'; });
}

// "codex:" X.Y.Z ":" 40 lower-case hexadecimal digits; answers the X.Y.Z text.
std::optional<std::string_view> CodexVersionText(std::string_view value) {
  // The shortest length let through is 6 + 40 + 1 = 47, so the subtractions of kCommitDigits below
  // cannot wrap around.
  if (!value.starts_with(kCodexPrefix) || value.size() < kCodexPrefix.size() + kCommitDigits + 1) return std::nullopt;
  std::string_view rest = value.substr(kCodexPrefix.size());
  // The commit is cut from the end because its length is fixed while the version's is not:
  // "1.2.3:" plus 40 digits leaves "1.2.3:" as the version, still with its colon.
  std::string_view commit = rest.substr(rest.size() - kCommitDigits);
  std::string_view version = rest.substr(0, rest.size() - kCommitDigits);
  if (!version.ends_with(':') || !std::all_of(commit.begin(), commit.end(), LowerHex)) return std::nullopt;
  version.remove_suffix(1);
  int dots = 0;
  bool digit_before = false;
  for (char c : version) {
    if (c == '.') {
      // A dot needs a digit since the previous dot, which refuses ".1.2" and "1..2"; the check
      // after the loop refuses "1.2." the same way.
      if (!digit_before) return std::nullopt;
      ++dots;
      digit_before = false;
    } else if (Digit(c)) {
      digit_before = true;
    } else {
      return std::nullopt;
    }
  }
  if (dots != 2 || !digit_before) return std::nullopt;
  return version;
}

// Exactly three dot-separated numbers, none with a leading zero unless it is "0".
std::optional<std::array<std::uint64_t, 3>> VersionNumbers(std::string_view text) {
  std::array<std::uint64_t, 3> numbers{};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    std::size_t dot = text.find('.');
    bool last = i + 1 == numbers.size();
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    std::string_view part = text.substr(0, dot);
    if (part.size() > 1 && part.front() == '0') return std::nullopt;
    auto number = NumericReleasePart(part);
    if (!number) return std::nullopt;
    numbers[i] = *number;
    if (!last) text.remove_prefix(dot + 1);
  }
  return numbers;
}

}  // namespace

bool ValidRelease(std::string_view value) { return MatchesGeneralForm(value) || CodexVersionText(value).has_value(); }

bool Profile::ValidRelease(std::string_view release) const {
  if (!Valid()) return false;
  auto parsed = ParseNotifierRelease(release);
  // A Codex release must parse completely, so "01.2.3" in an otherwise good text is refused here
  // although the free ValidRelease accepts it. Other hosts need the general form alone, numbers or
  // not.
  if (host == "codex") return parsed.has_value() && parsed->family == "codex";
  return MatchesGeneralForm(release);
}

std::optional<std::uint64_t> NumericReleasePart(std::string_view value) {
  if (value.empty() || !std::all_of(value.begin(), value.end(), Digit)) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : value) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the sum cannot wrap: after 1844674407370955161 a digit 5 still
    // fits, while a 6 lowers the limit to 1844674407370955160 and is refused.
    if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

std::optional<ParsedRelease> ParseNotifierRelease(std::string_view value) {
  ParsedRelease parsed;
  std::string_view version;
  if (auto codex = CodexVersionText(value)) {
    parsed.family = "codex";
    version = *codex;
  } else if (MatchesGeneralForm(value)) {
    parsed.family = "dudorazed";
    version = value.substr(0, value.find_first_of("-+"));
  } else {
    return std::nullopt;
  }
  auto numbers = VersionNumbers(version);
  if (!numbers) return std::nullopt;
  parsed.numbers = *numbers;
  return parsed;
}

ReleaseOrder CompareNotifierRelease(std::string_view current, std::string_view previous) {
  // Settled before parsing, so that a valid text without three numbers, such as "nightly", still
  // equals itself.
  if (current == previous && ValidRelease(current)) return {0, true};
  auto a = ParseNotifierRelease(current);
  auto b = ParseNotifierRelease(previous);
  if (!a || !b || a->family != b->family) return {0, false};
  for (std::size_t i = 0; i < a->numbers.size(); ++i) {
    // The first differing number decides: 0.4.20 against 0.5.1 gives -1 at 4 against 5, and 20 is
    // not looked at.
    if (a->numbers[i] != b->numbers[i]) return {a->numbers[i] < b->numbers[i] ? -1 : 1, true};
  }
  return {0, true};
}

bool RejectNotifierReplacement(std::string_view current_release, std::string_view current_sha256,
                               std::string_view previous_release, std::string_view previous_sha256) {
  if (current_release == previous_release) return current_sha256 != previous_sha256;
  ReleaseOrder order = CompareNotifierRelease(current_release, previous_release);
  // Equal numbers under different texts, such as "0.4.20-a" and "0.4.20-b", give order 0 and are
  // rejected like an older or incomparable release.
  return !(order.comparable && order.order == 1);
}

}  // namespace nativenotifier
