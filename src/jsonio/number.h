// JSON numbers: the literal grammar, exact conversions of literals to integers and doubles, and
// the one way a double is written; their exact order (number_order.cc).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jsonio {

// A digit of the number grammar: ASCII only, whatever the locale.
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the text is exactly one JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsNumberLiteral(std::string_view text);

// Integer literals only: a fraction, an exponent or a value outside the type fails (answers
// nullopt), so "5.0", "5e0" and 9223372036854775808 are not int64 values. "-0" reads as 0.
std::optional<std::int64_t> LiteralToInt64(std::string_view literal);
std::optional<std::uint64_t> LiteralToUint64(std::string_view literal);
// Any number literal that is within the range of a double (rounded to nearest); 1e400 fails.
std::optional<double> LiteralToDouble(std::string_view literal);

// The order of two number literals by their exact decimal values, with no rounding and no
// limit on the exponent: negative when a < b, zero when equal (1, 1.0 and 10e-1 are equal),
// positive when a > b. Both must be number literals.
int CompareLiterals(std::string_view a, std::string_view b);
// Whether a number literal's exact value is a whole number: "2.0" and "1e400" are,
// "0.99999999999999999999" is not.
bool IsWholeLiteral(std::string_view literal);

// Writes a finite double with the fewest digits that read back as the same double, the way
// Go's encoding/json does: plain decimal notation (1e8 is 100000000, 0.1 stays 0.1) for
// magnitudes from 1e-6 up to but excluding 1e21, exponent notation beyond (1e-7, 1e+21).
// Non-finite values have no JSON form and answer nullopt.
std::optional<std::string> FormatDouble(double d);

}  // namespace jsonio
