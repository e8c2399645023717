// The flag parser of the commands and the duration syntax of their time-outs.
#include "cli/flags.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

namespace cli {
namespace {

const base::Sentinel kErrInvalidDuration{"invalid_duration", "invalid duration"};

struct Unit {
  std::string_view name;
  std::uint64_t nanoseconds;
};
// Names are compared whole, so "m" and "ms" cannot be confused. The micro unit has three
// spellings, as two different characters look like the same letter.
constexpr std::array<Unit, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},  // Greek mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

// 2^63 is the magnitude of the smallest 64-bit signed value, one more than the largest positive
// one. Parsing allows it, and the sign decides at the end whether it fits.
constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The leading run of digits as a number; false when it passes kMaxMagnitude.
bool LeadingInt(std::string_view& s, std::uint64_t& value) {
  std::size_t i = 0;
  value = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Tested before multiplying so the product cannot wrap: the largest value let through,
    // 922337203685477580, becomes at most 9223372036854775809, which fits 64 unsigned bits and is
    // caught by the check below.
    if (value > kMaxMagnitude / 10) return false;
    value = value * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (value > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// The leading run of digits after a decimal point, as a numerator and its scale; digits beyond
// what the numerator holds are dropped.
void LeadingFraction(std::string_view& s, std::uint64_t& fraction, double& scale) {
  std::size_t i = 0;
  fraction = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Excess digits are still consumed, so that the unit is found after them. Fraction and scale
    // stop growing together, which keeps their ratio right.
    if (overflow) continue;
    if (fraction > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    fraction = fraction * 10 + static_cast<std::uint64_t>(s[i] - '0');
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Only these exact spellings count; "yes" or "tRUE" fails and leaves `value` untouched.
bool ParseBoolValue(std::string_view text, bool& value) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "false", "FALSE", "False"};
  for (std::string_view t : kTrue) {
    if (text == t) return value = true, true;
  }
  for (std::string_view f : kFalse) {
    if (text == f) return value = false, true;
  }
  return false;
}

}  // namespace

// Reads one optional sign, then number and unit pairs that are added up: "1m30s" is 60'000'000'000
// + 30'000'000'000 = 90'000'000'000. The sign covers the whole sum, so "-1m30s" is minus 90
// seconds.
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The one number allowed without a unit, signed or not; "00" goes on to the loop and fails for
  // its missing unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return base::Error(kErrInvalidDuration);
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(IsDigit(s[0]) || s[0] == '.')) return base::Error(kErrInvalidDuration);
    std::size_t before = s.size();
    std::uint64_t value = 0;
    if (!LeadingInt(s, value)) return base::Error(kErrInvalidDuration);
    // Judged by the length consumed, as a value of 0 does not tell "0" from no digits. "1.s" and
    // ".5s" pass; ".s" fails.
    bool whole_digits = s.size() != before;
    bool fraction_digits = false;
    std::uint64_t fraction = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t at = s.size();
      LeadingFraction(s, fraction, scale);
      fraction_digits = s.size() != at;
    }
    if (!whole_digits && !fraction_digits) return base::Error(kErrInvalidDuration);
    // The unit runs to the next digit or point, so a space or a second sign becomes part of it:
    // "1m-30s" looks up "m-" and fails.
    std::size_t unit_length = 0;
    while (unit_length < s.size() && s[unit_length] != '.' && !IsDigit(s[unit_length])) ++unit_length;
    std::string_view unit_name = s.substr(0, unit_length);
    s.remove_prefix(unit_length);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unit_name) unit = &u;
    }
    if (unit == nullptr) return base::Error(kErrInvalidDuration);
    // Dividing the limit avoids a wrapping product. For hours the limit is 2562047, so "2562048h"
    // is refused.
    if (value > kMaxMagnitude / unit->nanoseconds) return base::Error(kErrInvalidDuration);
    value *= unit->nanoseconds;
    if (fraction > 0) {
      // For "1.5s" the fraction is 5 and the scale 10, giving 5 * 100'000'000 on top of the whole
      // second. The cast drops what is below a nanosecond, so "0.5ns" is 0.
      value += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(unit->nanoseconds) / scale));
      if (value > kMaxMagnitude) return base::Error(kErrInvalidDuration);
    }
    total += value;
    if (total > kMaxMagnitude) return base::Error(kErrInvalidDuration);
  }
  if (negative) {
    // Negating 2^63 as a signed number would overflow, so the minimum is returned directly.
    return std::chrono::nanoseconds(total == kMaxMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                           : -static_cast<std::int64_t>(total));
  }
  if (total > kMaxMagnitude - 1) return base::Error(kErrInvalidDuration);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

void FlagSet::Bool(std::string_view name, bool* target, std::string_view usage) {
  flags_.push_back({std::string(name), target, std::string(usage), ""});
}

void FlagSet::Text(std::string_view name, std::string* target, std::string_view usage) {
  flags_.push_back({std::string(name), target, std::string(usage), ""});
}

// `default_text` is only shown in the flag list. The real default is what `target` holds before
// Parse, and the target must outlive that call.
void FlagSet::Duration(std::string_view name, std::chrono::nanoseconds* target, std::string_view usage,
                       std::string_view default_text) {
  flags_.push_back({std::string(name), target, std::string(usage), std::string(default_text)});
}

const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const Flag& flag : flags_) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

// Expects `args[i]` to start with a dash and have at least two characters, as Parse ensures. Moves
// `i` on when the value is the following argument.
bool FlagSet::SetOne(const std::vector<std::string>& args, std::size_t& i, std::string& problem) const {
  const std::string& arg = args[i];
  const std::string_view dashes = arg[1] == '-' ? "--" : "-";
  std::string_view name = std::string_view(arg).substr(dashes.size());
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    problem = "参数格式错误：" + arg + "\n";
    return false;
  }
  std::optional<std::string_view> value;
  // Only the first '=' splits, so "--server=a=b" gives "a=b". "--server=" gives an empty value,
  // which is not the same as none.
  if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  const std::string shown = std::string(dashes) + std::string(name);
  const Flag* flag = Find(name);
  if (flag == nullptr) {
    // Help also returns false, but with an empty problem, so Parse prints the flag list alone.
    if (name == "h" || name == "help") return problem.clear(), false;
    problem = "未定义的参数：" + shown + "\n";
    return false;
  }
  if (bool* const* target = std::get_if<bool*>(&flag->target)) {
    // A switch does not take the next argument: in "--json false" the word "false" is left over,
    // and Parse refuses it as positional.
    if (!value) return **target = true, true;
    if (ParseBoolValue(*value, **target)) return true;
    problem = "参数 " + shown + " 的值无效：" + std::string(*value) + "\n";
    return false;
  }
  if (!value) {
    if (i + 1 >= args.size()) {
      problem = "参数 " + shown + " 缺少值\n";
      return false;
    }
    // Taken whatever it looks like: "--server --json" makes "--json" the server's value.
    value = args[++i];
  }
  if (std::string* const* target = std::get_if<std::string*>(&flag->target)) {
    **target = std::string(*value);
    return true;
  }
  auto span = ParseDuration(*value);
  if (!span.ok()) {
    problem = "参数 " + shown + " 的值无效：" + std::string(*value) + "（时长须带单位，例如 5s、10m 或 1m30s）\n";
    return false;
  }
  *std::get<std::chrono::nanoseconds*>(flag->target) = *span;
  return true;
}

// Targets set before a failing argument keep their new values, so a caller should not use them
// after false. When a flag is repeated, the last one wins.
bool FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument, a lone "-" or a plain word ends the flags, and is then refused below.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string problem;
    if (!SetOne(args, i, problem)) {
      err << problem;
      WriteFlagList(err);
      return false;
    }
  }
  if (i < args.size()) {
    err << command_ << " 不接受位置参数\n";
    return false;
  }
  return true;
}

void FlagSet::WriteFlagList(std::ostream& err) const {
  err << "用法：artifact " << command_ << " [参数]\n";
  for (const Flag& flag : flags_) {
    err << "  --" << flag.name;
    if (std::holds_alternative<std::string*>(flag.target)) err << " 文本";
    if (std::holds_alternative<std::chrono::nanoseconds*>(flag.target)) err << " 时长";
    err << "\n        " << flag.usage;
    if (!flag.default_text.empty()) err << "（默认 " << flag.default_text << "）";
    err << "\n";
  }
}

}  // namespace cli
