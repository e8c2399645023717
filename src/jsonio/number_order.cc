// Exact order of number literals: each literal is read as a sign, its significant digits and a
// decimal exponent kept as a decimal string, so no value is rounded and no exponent overflows.
#include <algorithm>
#include <cstdint>
#include <string>

#include "jsonio/number.h"

namespace jsonio {
namespace {

// A signed whole number of any size: its decimal digits without leading zeros ("" is zero).
struct BigInt {
  bool negative = false;
  std::string digits;
};

int CompareMagnitude(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int order = a.compare(b);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

int Compare(const BigInt& a, const BigInt& b) {
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  int magnitude = CompareMagnitude(a.digits, b.digits);
  return a.negative ? -magnitude : magnitude;
}

std::string StripLeadingZeros(std::string digits) {
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  return digits;
}

// |a| + |b| and |a| - |b| (for |a| >= |b|), digit by digit from the right.
std::string AddMagnitudes(std::string_view a, std::string_view b) {
  std::string out;
  int carry = 0;
  for (std::size_t i = 0; i < std::max(a.size(), b.size()) || carry != 0; ++i) {
    int sum = carry;
    if (i < a.size()) sum += a[a.size() - 1 - i] - '0';
    if (i < b.size()) sum += b[b.size() - 1 - i] - '0';
    out.push_back(static_cast<char>('0' + sum % 10));
    carry = sum / 10;
  }
  std::reverse(out.begin(), out.end());
  return StripLeadingZeros(std::move(out));
}

std::string SubtractMagnitudes(std::string_view a, std::string_view b) {
  std::string out;
  int borrow = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    int difference = (a[a.size() - 1 - i] - '0') - borrow - (i < b.size() ? b[b.size() - 1 - i] - '0' : 0);
    borrow = difference < 0 ? 1 : 0;
    out.push_back(static_cast<char>('0' + difference + 10 * borrow));
  }
  std::reverse(out.begin(), out.end());
  return StripLeadingZeros(std::move(out));
}

BigInt Add(const BigInt& a, const BigInt& b) {
  if (a.negative == b.negative) return {a.negative, AddMagnitudes(a.digits, b.digits)};
  if (CompareMagnitude(a.digits, b.digits) >= 0) {
    std::string digits = SubtractMagnitudes(a.digits, b.digits);
    return {a.negative && !digits.empty(), std::move(digits)};
  }
  return {b.negative, SubtractMagnitudes(b.digits, a.digits)};
}

BigInt FromInt(std::int64_t value) {
  const bool negative = value < 0;
  // Through unsigned so the most negative value has a magnitude too.
  std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  return {negative, StripLeadingZeros(std::to_string(magnitude))};
}

// A literal's value as 0.<digits> × 10^exponent, with no leading or trailing zero digit; zero
// has no digits (and then the sign and exponent say nothing).
struct Decimal {
  bool negative = false;
  std::string digits;
  BigInt exponent;
};

Decimal Read(std::string_view literal) {
  Decimal out;
  if (!literal.empty() && literal[0] == '-') {
    out.negative = true;
    literal.remove_prefix(1);
  }
  const std::size_t e = literal.find_first_of("eE");
  const std::string_view mantissa = literal.substr(0, e);
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  std::string digits = std::string(whole) + std::string(fraction);
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return Decimal{};
  digits.erase(digits.find_last_not_of('0') + 1);
  out.digits = digits.substr(first);

  BigInt written;
  if (e != std::string_view::npos) {
    std::string_view power = literal.substr(e + 1);
    written.negative = !power.empty() && power[0] == '-';
    if (!power.empty() && (power[0] == '-' || power[0] == '+')) power.remove_prefix(1);
    written.digits = StripLeadingZeros(std::string(power));
    written.negative = written.negative && !written.digits.empty();
  }
  // 12.5 is 0.125 × 10^2: the point moves left past the whole digits and right past the zeros
  // that lead the digits.
  const auto shift = static_cast<std::int64_t>(whole.size()) - static_cast<std::int64_t>(first);
  out.exponent = Add(written, FromInt(shift));
  return out;
}

}  // namespace

int CompareLiterals(std::string_view a, std::string_view b) {
  const Decimal x = Read(a);
  const Decimal y = Read(b);
  const int x_sign = x.digits.empty() ? 0 : x.negative ? -1 : 1;
  const int y_sign = y.digits.empty() ? 0 : y.negative ? -1 : 1;
  if (x_sign != y_sign || x_sign == 0) return x_sign < y_sign ? -1 : x_sign > y_sign ? 1 : 0;
  int magnitude = Compare(x.exponent, y.exponent);
  if (magnitude == 0) {
    // Same exponent: the digits compare as fractions, where a missing digit is a zero.
    int order = x.digits.compare(y.digits);
    magnitude = order < 0 ? -1 : order > 0 ? 1 : 0;
  }
  return x_sign * magnitude;
}

bool IsWholeLiteral(std::string_view literal) {
  if (!IsNumberLiteral(literal)) return false;
  const Decimal value = Read(literal);
  if (value.digits.empty()) return true;
  // Whole exactly when every significant digit stands left of the point.
  return !value.exponent.negative && Compare(FromInt(static_cast<std::int64_t>(value.digits.size())), value.exponent) <= 0;
}

}  // namespace jsonio
