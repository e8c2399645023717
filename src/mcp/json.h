// The JSON value type of the protocol layer and its one reader and writer. Everything else in
// this component reaches JSON text only through these functions.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/result.h"

namespace mcp {

// Objects keep their insertion order so records are written in the order they were built.
using Json = nlohmann::ordered_json;

inline constexpr base::Sentinel kMalformedJson{"mcp_malformed_json", "malformed JSON"};

// Nesting deeper than this is refused as malformed, so no caller recurses without bound.
inline constexpr int kMaxJsonDepth = 256;

struct ParsedJson {
  Json value;
  // Depth of the object holding the first repeated key (1 for the outermost object), or 0.
  // A repeated key keeps its last value in `value`; callers decide whether that is acceptable.
  int duplicate_depth = 0;
  std::string duplicate_key;
};

// Parses exactly one JSON text (only white space may surround it), strictly: no comments, no
// trailing commas, valid UTF-8 in strings, at most kMaxJsonDepth levels.
base::Result<ParsedJson> ParseJson(std::string_view text);

// Compact text of `value`, never failing: invalid UTF-8 in strings is replaced by U+FFFD.
std::string WriteJson(const Json& value);

// JSON equality: objects compare as sets of members, numbers by value (1 equals 1.0).
bool JsonEqual(const Json& a, const Json& b);

}  // namespace mcp
