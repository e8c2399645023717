#include "mcpserver/canonical_json.h"

#include <algorithm>
#include <array>

#include "jsonio/errors.h"
#include "jsonio/number.h"
#include "jsonio/read.h"
#include "jsonio/write.h"

namespace mcpserver {
namespace {

// Unicode White_Space: the ASCII and Latin-1 spaces, then the rest as UTF-8 byte sequences.
constexpr std::array<std::string_view, 19> kWideSpaces{
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The length of the white-space character at the start of `text`, or 0.
std::size_t LeadingSpace(std::string_view text) {
  if (text.empty()) return 0;
  if (IsAsciiSpace(text.front())) return 1;
  auto found = std::find_if(kWideSpaces.begin(), kWideSpaces.end(),
                            [text](std::string_view space) { return text.starts_with(space); });
  return found == kWideSpaces.end() ? 0 : found->size();
}

}  // namespace

std::string WriteCanonicalJSON(const jsonio::Value& value) {
  return jsonio::WriteSorted(value, jsonio::Escaping::kHtmlSafe);
}

base::Result<std::string> CanonicalizeJSONBytes(std::string_view bytes) {
  jsonio::ReadOptions options;
  options.max_bytes = bytes.size();
  options.duplicate_keys = jsonio::DuplicateKeys::kLastWins;
  options.trailing_data = jsonio::TrailingData::kIgnore;
  ASSIGN_OR_RETURN(jsonio::Value value, jsonio::Parse(bytes, options));
  return WriteCanonicalJSON(value);
}

base::Result<jsonio::Value> NumbersAsDoubles(const jsonio::Value& value) {
  switch (value.kind()) {
    case jsonio::Kind::kNumber: {
      std::optional<double> d = jsonio::LiteralToDouble(value.number_literal());
      if (!d) return jsonio::kBadNumber;
      return jsonio::Value::Double(*d);
    }
    case jsonio::Kind::kArray: {
      jsonio::Value out = jsonio::Value::EmptyArray();
      for (const jsonio::Value& item : value.array()) {
        ASSIGN_OR_RETURN(jsonio::Value converted, NumbersAsDoubles(item));
        out.Append(std::move(converted));
      }
      return out;
    }
    case jsonio::Kind::kObject: {
      jsonio::Value out = jsonio::Value::EmptyObject();
      for (const jsonio::Member& m : value.members()) {
        ASSIGN_OR_RETURN(jsonio::Value converted, NumbersAsDoubles(m.value));
        out.Set(m.key, std::move(converted));
      }
      return out;
    }
    default: return value;
  }
}

// Only leading white space needs stripping: a text made of nothing else is blank.
bool IsBlank(std::string_view text) {
  while (std::size_t n = LeadingSpace(text)) text.remove_prefix(n);
  return text.empty();
}

}  // namespace mcpserver
