/*
 * Reads, writes and compares JSON for the protocol layer, and cuts exact slices out of JSON text
 * that has already been accepted. Parsing and writing go through jsonio with fixed settings. The
 * slicing functions share small scanners that move an index forward over spaces, strings and whole
 * values; these check no syntax, so the text must be parsed or checked first. The slices are views
 * into the caller's text, which must outlive them. Equality works on parsed values instead.
 */
#include "mcp/json.h"

#include <optional>

#include "jsonio/number.h"
#include "jsonio/read.h"
#include "jsonio/write.h"

namespace mcp {
namespace {

// Compares the literals rather than doubles, so 9007199254740993 and 9007199254740992 stay
// different.
bool NumbersEqual(const Json& a, const Json& b) {
  return jsonio::CompareLiterals(a.number_literal(), b.number_literal()) == 0;
}

// Scanners over text that has already been read successfully, so they need not check syntax.
std::size_t SkipSpace(std::string_view t, std::size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
  return i;
}

std::size_t SkipString(std::string_view t, std::size_t i) {
  for (++i; i < t.size() && t[i] != '"'; ++i) {
    // A backslash takes the next character with it, so an escaped quote does not end the string.
    if (t[i] == '\\') ++i;
  }
  return i + 1;
}

std::size_t SkipValue(std::string_view t, std::size_t i) {
  if (t[i] == '"') return SkipString(t, i);
  if (t[i] != '{' && t[i] != '[') {
    while (i < t.size() && std::string_view(",}] \t\r\n").find(t[i]) == std::string_view::npos) ++i;
    return i;
  }
  // One counter serves both kinds of bracket, which is enough because sound text pairs them
  // correctly. For [1,{"a":2}] it goes 1, 2, 1, 0, and the index after the last bracket is
  // returned.
  int depth = 0;
  for (; i < t.size(); ++i) {
    if (t[i] == '"') {
      // Strings are jumped whole so that brackets inside them are not counted; the minus one makes
      // up for the loop's own ++i.
      i = SkipString(t, i) - 1;
    } else if (t[i] == '{' || t[i] == '[') {
      ++depth;
    } else if ((t[i] == '}' || t[i] == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return t.size();
}

}  // namespace

std::optional<std::vector<MemberText>> MemberTexts(std::string_view t) {
  std::size_t i = SkipSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  std::vector<MemberText> members;
  i = SkipSpace(t, i + 1);
  while (i < t.size() && t[i] == '"') {
    std::size_t key_end = SkipString(t, i);
    // Keys may be written with escapes, so their decoded text is what counts.
    base::Result<Json> name = ParseJson(t.substr(i, key_end - i), key_end - i);
    // The inner skip stops at the colon and the + 1 steps over it. In {"a": 1} the key ends at
    // index 4, where the colon is, and the value starts at 6.
    std::size_t value_start = SkipSpace(t, SkipSpace(t, key_end) + 1);
    std::size_t value_end = SkipValue(t, value_start);
    members.push_back({name.ok() ? name->string_value() : std::string(), t.substr(value_start, value_end - value_start)});
    i = SkipSpace(t, value_end);
    if (i < t.size() && t[i] == ',') i = SkipSpace(t, i + 1);
  }
  return members;
}

std::optional<std::string_view> FindMemberText(std::string_view object_text, std::string_view key) {
  std::optional<std::vector<MemberText>> members = MemberTexts(object_text);
  if (!members) return std::nullopt;
  for (const MemberText& member : *members) {
    if (member.key == key) return member.value;
  }
  return std::nullopt;
}

std::vector<std::string_view> ElementTexts(std::string_view t) {
  std::vector<std::string_view> elements;
  std::size_t i = SkipSpace(t, 0);
  if (i >= t.size() || t[i] != '[') return elements;
  i = SkipSpace(t, i + 1);
  while (i < t.size() && t[i] != ']') {
    std::size_t end = SkipValue(t, i);
    elements.push_back(t.substr(i, end - i));
    i = SkipSpace(t, end);
    if (i < t.size() && t[i] == ',') i = SkipSpace(t, i + 1);
  }
  return elements;
}

base::Result<Json> ParseJson(std::string_view text, std::size_t max_bytes, bool last_wins) {
  jsonio::ReadOptions options;
  options.max_bytes = max_bytes;
  options.duplicate_keys = last_wins ? jsonio::DuplicateKeys::kLastWins : jsonio::DuplicateKeys::kRefuse;
  options.invalid_utf8 = jsonio::InvalidUtf8::kRefuse;
  options.max_depth = kMaxJsonDepth;
  return jsonio::Parse(text, options);
}

std::string WriteJson(const Json& value) { return jsonio::Write(value, jsonio::Escaping::kHtmlSafe); }

Json MakeObject(std::initializer_list<jsonio::Member> members) {
  Json out = Json::EmptyObject();
  for (const jsonio::Member& m : members) out.Set(m.key, m.value);
  return out;
}

Json MakeArray(std::initializer_list<Json> items) {
  Json out = Json::EmptyArray();
  for (const Json& item : items) out.Append(item);
  return out;
}

const std::string* FindString(const Json& object, std::string_view key) {
  const Json* value = object.Find(key);
  return value != nullptr && value->is_string() ? &value->string_value() : nullptr;
}

// False for a value that is no number, so callers need not test the kind first.
bool IsIntegral(const Json& number) { return number.is_number() && jsonio::IsWholeLiteral(number.number_literal()); }

bool JsonEqual(const Json& a, const Json& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case jsonio::Kind::kNumber: return NumbersEqual(a, b);
    case jsonio::Kind::kArray: {
      if (a.array().size() != b.array().size()) return false;
      for (std::size_t i = 0; i < a.array().size(); ++i) {
        if (!JsonEqual(a.array()[i], b.array()[i])) return false;
      }
      return true;
    }
    case jsonio::Kind::kObject: {
      // Equal counts and a match in `b` for each member of `a` make the two sets equal, provided
      // keys are not repeated; order plays no part.
      if (a.members().size() != b.members().size()) return false;
      for (const jsonio::Member& m : a.members()) {
        const Json* other = b.Find(m.key);
        if (other == nullptr || !JsonEqual(m.value, *other)) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

}  // namespace mcp
