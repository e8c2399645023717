// The JSON of the protocol layer: the program's JSON value (jsonio::Value, numbers kept as
// written), read and written the one way the protocol needs, plus the few helpers that building
// and comparing messages use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "jsonio/errors.h"
#include "jsonio/value.h"

namespace mcp {

using Json = jsonio::Value;

// Nesting deeper than this is refused, so nothing that walks a message recurses without bound.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Parses exactly one JSON text of at most `max_bytes`, strictly: valid UTF-8 throughout, no
// comments or trailing commas, at most kMaxJsonDepth levels. A repeated key fails with
// jsonio::kDuplicateKey unless `last_wins`, when the last value counts.
base::Result<Json> ParseJson(std::string_view text, std::size_t max_bytes, bool last_wins = false);

// Compact text of `value`; strings in the standard escaped form (`<`, `>`, `&` as \u escapes).
std::string WriteJson(const Json& value);

// An object of the given members, in order.
Json MakeObject(std::initializer_list<jsonio::Member> members);
Json MakeArray(std::initializer_list<Json> items);
inline Json Str(std::string_view text) { return Json::String(std::string(text)); }

// The member `key` of an object when it is a string, else nullptr.
const std::string* FindString(const Json& object, std::string_view key);

// Whether a number's exact value is whole (2 and 2.0 are; 0.99999999999999999999 is not).
bool IsIntegral(const Json& number);

// One member of an object as written: its key decoded, its value exactly as in the text.
struct MemberText {
  std::string key;
  std::string_view value;
};

// The members of the object written in `object_text`, in order and repeats included. The text
// must be sound JSON (ParseJson or jsonio::Check accepted it); nothing when it is no object.
std::optional<std::vector<MemberText>> MemberTexts(std::string_view object_text);

// The exact text of the first member `key` of the object written in `object_text` (sound JSON,
// as above); nothing when the member is absent.
std::optional<std::string_view> FindMemberText(std::string_view object_text, std::string_view key);

// The exact texts of the elements of the array written in `array_text`, which must be a text
// ParseJson has accepted.
std::vector<std::string_view> ElementTexts(std::string_view array_text);

// JSON equality: objects compare as sets of members, numbers by exact value (1 equals 1.0).
bool JsonEqual(const Json& a, const Json& b);

}  // namespace mcp
