// Percent-encoding and decoding per URL part, and the quoting used in parse errors.
#include "url/escape.h"

#include <array>
#include <cstdio>

namespace url::internal {
namespace {

// Decides for each URL part which bytes may stand bare, and converts text to and from
// percent-escaped form. ShouldEscape holds the byte rules. Escape applies them to decoded text,
// while ValidEncoded and EscapeWritten apply them to text that already holds escapes and so let
// "%" and the sub-delimiters pass first. Unescape decodes, and its errors show the offending bytes
// through Quote.
bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Needs a byte that IsHex accepted; anything else would fall through to the last line and give a
// meaningless number.
int Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

constexpr std::string_view kHexDigits = "0123456789ABCDEF";

// Sub-delimiters and brackets a host keeps as they are (":" and "[]" because the host part
// carries the port and IP literals; "<>\"" because an escaped ASCII byte is refused in a host).
constexpr std::string_view kHostAllowed = "!$&'()*+,;=:[]<>\"";
constexpr std::string_view kReserved = "$&+,/:;=?@";

bool Contains(std::string_view set, unsigned char c) { return set.find(static_cast<char>(c)) != std::string_view::npos; }

// Called for bytes in kReserved only. In a host just "/", "?" and "@" get this far, because
// ShouldEscape has let the others through by then.
bool ReservedNeedsEscape(unsigned char c, Mode mode) {
  switch (mode) {
    case Mode::kPath:
      return c == '?';
    case Mode::kUserPassword:
      return c == '@' || c == '/' || c == '?' || c == ':';
    case Mode::kQueryComponent:
      return true;
    case Mode::kFragment:
      return false;
    case Mode::kHost:
      break;
  }
  return true;
}

}  // namespace

bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost && Contains(kHostAllowed, c)) return false;
  if (c == '-' || c == '_' || c == '.' || c == '~') return false;
  // The same byte can differ by part: "/" stays bare in a path but becomes "%2F" in a query
  // component.
  if (Contains(kReserved, c)) return ReservedNeedsEscape(c, mode);
  if (mode == Mode::kFragment && Contains("!()*", c)) return false;
  return true;
}

std::string Escape(std::string_view text, Mode mode) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) {
      out += ch;
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      // A real "+" is reserved in a query component and goes out as "%2B", so Unescape can tell it
      // from a space.
      out += '+';
    } else {
      out += '%';
      // High four bits first: byte 0xE9 gives "E", then "9".
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 15];
    }
  }
  return out;
}

base::Result<std::string> Unescape(std::string_view text, Mode mode) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      // Both digits must lie inside the text, so a trailing "%4" is refused before anything past
      // the end is read.
      if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
        return base::Error::New("invalid URL escape " + Quote(text.substr(i, 3)));
      }
      // "%2F" gives 2 * 16 + 15 = 47, the byte "/".
      int value = Unhex(text[i + 1]) * 16 + Unhex(text[i + 2]);
      // A host may escape only non-ASCII bytes, and "%25" (a percent sign in an IPv6 zone).
      if (mode == Mode::kHost && value < 0x80 && text.substr(i, 3) != "%25") {
        return base::Error::New("invalid URL escape " + Quote(text.substr(i, 3)));
      }
      out += static_cast<char>(value);
      i += 3;
      continue;
    }
    // Bytes from 0x80 up may stand bare in a host, although Escape would write them escaped.
    if (mode == Mode::kHost && c < 0x80 && ShouldEscape(c, mode)) {
      return base::Error::New("invalid character " + Quote(text.substr(i, 1)) + " in host name");
    }
    out += (c == '+' && mode == Mode::kQueryComponent) ? ' ' : static_cast<char>(c);
    ++i;
  }
  return out;
}

namespace {

// The bytes a written encoding may carry unescaped beyond those ShouldEscape allows.
constexpr std::string_view kWrittenAllowed = "!$&'()*+,;=:@[]%";

}  // namespace

bool ValidEncoded(std::string_view text, Mode mode) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (Contains(kWrittenAllowed, c)) continue;
    if (ShouldEscape(c, mode)) return false;
  }
  return true;
}

std::string EscapeWritten(std::string_view written, Mode mode) {
  std::string out;
  out.reserve(written.size());
  for (char ch : written) {
    auto c = static_cast<unsigned char>(ch);
    // "%" passes, so "a%2Fb c" becomes "a%2Fb%20c"; escaping it again would give "%252F" and
    // change the meaning.
    if (Contains(kWrittenAllowed, c) || !ShouldEscape(c, mode)) {
      out += ch;
    } else {
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 15];
    }
  }
  return out;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7f) {
      // Four characters such as \x1f and the closing NUL fill the five bytes exactly.
      std::array<char, 5> buf{};
      std::snprintf(buf.data(), buf.size(), "\\x%02x", c);
      out += buf.data();
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace url::internal
