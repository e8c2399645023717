/*
 * Parses a text into a JSON object and refuses values outside a narrow form. ParseStrictShape
 * leaves syntax, size and encoding to jsonio::Parse, then requires an object at the top and lets
 * CheckValue walk the tree; the first refusal ends the walk and is returned tagged
 * kErrStrictShape.
 */
#include "nativenotifier/strict_json.h"

#include <algorithm>
#include <string>

#include "jsonio/read.h"

namespace nativenotifier {
namespace {

// Larger inputs are refused by every caller before they get here; this only bounds the parse.
constexpr std::size_t kMaxStrictBytes = 1 << 20;

// Judges the number as written, not its value: "0" and "10" pass, while "-1", "1.0", "1e3" and
// "007" fail. Size is not limited here.
bool PlainInteger(const std::string& literal) {
  if (literal.empty() || !std::all_of(literal.begin(), literal.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return literal == "0" || literal.front() != '0';
}

base::Error Refuse(std::string_view why) { return base::Error::Tagged(kErrStrictShape, std::string(why)); }

base::Status CheckValue(const jsonio::Value& value) {
  switch (value.kind()) {
    case jsonio::Kind::kNull:
      return Refuse("explicit null is not allowed");
    case jsonio::Kind::kNumber:
      if (!PlainInteger(value.number_literal())) return Refuse("non-canonical number");
      return base::Ok();
    case jsonio::Kind::kArray:
      for (const jsonio::Value& item : value.array()) RETURN_IF_ERROR(CheckValue(item));
      return base::Ok();
    case jsonio::Kind::kObject:
      // Recursion carries the rules to any depth, so a null inside a nested array refuses the
      // whole text.
      for (const jsonio::Member& member : value.members()) RETURN_IF_ERROR(CheckValue(member.value));
      return base::Ok();
    case jsonio::Kind::kBool:
    case jsonio::Kind::kString:
      return base::Ok();
  }
  return base::Ok();
}

}  // namespace

base::Result<jsonio::Value> ParseStrictShape(std::string_view data) {
  jsonio::ReadOptions options;
  options.max_bytes = kMaxStrictBytes;
  options.invalid_utf8 = jsonio::InvalidUtf8::kRefuse;
  auto value = jsonio::Parse(data, options);
  if (!value.ok()) return base::Error::Tagged(kErrStrictShape, value.error().message());
  if (!value->is_object()) return Refuse("top-level JSON value must be an object");
  RETURN_IF_ERROR(CheckValue(*value));
  return value;
}

}  // namespace nativenotifier
