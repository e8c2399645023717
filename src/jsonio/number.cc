// Number literals: their grammar, exact integer and double conversions, and double formatting.
#include "jsonio/number.h"

#include <charconv>
#include <algorithm>
#include <cmath>
#include <system_error>

namespace jsonio {

namespace {

std::size_t SkipDigits(std::string_view text, std::size_t pos) {
  while (pos < text.size() && IsDigit(text[pos])) ++pos;
  return pos;
}

bool IsIntegerLiteral(std::string_view literal) {
  return IsNumberLiteral(literal) && literal.find_first_of(".eE") == std::string_view::npos;
}

template <class T>
std::optional<T> ParseWhole(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// The power of ten of the first significant digit of a non-zero literal: 1 for 12.5, -3 for
// 0.001, 5 for 1e5.
long long DecimalExponent(std::string_view literal) {
  const std::size_t e = literal.find_first_of("eE");
  const std::string_view mantissa = literal.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = literal.substr(e + 1);
    const bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    // Exponents with more digits than fit are clamped; they are far out of range either way.
    for (char c : digits) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  const std::size_t point = mantissa.find('.');
  const std::size_t integer_end = point == std::string_view::npos ? mantissa.size() : point;
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return exponent;
  if (first < integer_end) return exponent + static_cast<long long>(integer_end - first) - 1;
  return exponent - static_cast<long long>(first - integer_end);
}

}  // namespace

bool IsNumberLiteral(std::string_view text) {
  std::size_t pos = 0;
  if (pos < text.size() && text[pos] == '-') ++pos;
  if (pos >= text.size()) return false;
  if (text[pos] == '0') {
    ++pos;
  } else if (IsDigit(text[pos])) {
    pos = SkipDigits(text, pos);
  } else {
    return false;
  }
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    if (pos >= text.size() || !IsDigit(text[pos])) return false;
    pos = SkipDigits(text, pos);
  }
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    if (pos >= text.size() || !IsDigit(text[pos])) return false;
    pos = SkipDigits(text, pos);
  }
  return pos == text.size();
}

std::optional<std::int64_t> LiteralToInt64(std::string_view literal) {
  if (!IsIntegerLiteral(literal)) return std::nullopt;
  return ParseWhole<std::int64_t>(literal);
}

std::optional<std::uint64_t> LiteralToUint64(std::string_view literal) {
  if (!IsIntegerLiteral(literal)) return std::nullopt;
  if (literal == "-0") return 0;
  return ParseWhole<std::uint64_t>(literal);  // a leading '-' fails here
}

std::optional<double> LiteralToDouble(std::string_view literal) {
  if (!IsNumberLiteral(literal)) return std::nullopt;
  double value = 0;
  const std::errc ec = std::from_chars(literal.data(), literal.data() + literal.size(), value).ec;
  if (ec == std::errc()) return value;
  // Out of range: too small a magnitude reads as zero (as Go reads it), too large fails.
  if (ec == std::errc::result_out_of_range && DecimalExponent(literal) < 0) return literal[0] == '-' ? -0.0 : 0.0;
  return std::nullopt;
}

std::optional<std::string> FormatDouble(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  const double magnitude = std::fabs(d);
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d,
                                 exponent ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) return std::nullopt;
  std::string out(buffer, end);
  // Go writes a one-digit negative exponent without the padding zero: 1e-07 becomes 1e-7.
  const std::size_t n = out.size();
  if (exponent && n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
  return out;
}

}  // namespace jsonio
