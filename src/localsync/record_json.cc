/*
 * Reads and writes the single values behind the record field tables, and parses or prints the JSON
 * around them. On decoding, ParseObject yields the object whose members the strict readers then
 * take one at a time. On encoding, TextsAreUTF8 must accept the whole value before WriteHtmlSafe
 * prints it. The readers assign their output after their checks pass, so a refused value leaves
 * the field as it was.
 */
#include "localsync/record_json.h"

#include "jsonio/number.h"
#include "jsonio/read.h"
#include "jsonio/write.h"
#include "localsync/journal_validators.h"
#include "unicode/unicode.h"

namespace localsync::recordjson {

base::Status ReadInt64(const jsonio::Value& v, std::int64_t& out) {
  if (!v.is_number()) return jsonio::kWrongType;
  std::optional<std::int64_t> n = jsonio::LiteralToInt64(v.number_literal());
  if (!n) return jsonio::kBadNumber;
  out = *n;
  return base::Ok();
}

base::Status ReadUUIDText(const jsonio::Value& v, std::string& out) {
  if (!v.is_string() || !ValidUUIDText(v.string_value())) return jsonio::kWrongType;
  out = v.string_value();
  return base::Ok();
}

base::Status ReadTextList(const jsonio::Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return jsonio::kWrongType;
  std::vector<std::string> list;
  list.reserve(v.array().size());
  for (const jsonio::Value& item : v.array()) {
    if (!item.is_string()) return jsonio::kWrongType;
    list.push_back(item.string_value());
  }
  out = std::move(list);
  return base::Ok();
}

jsonio::Value TextList(const std::vector<std::string>& list) {
  jsonio::Value array = jsonio::Value::EmptyArray();
  for (const std::string& text : list) array.Append(jsonio::Value::String(text));
  return array;
}

// Recurses without testing for arrays or objects, so it needs array() and members() to be empty
// for other kinds; numbers, booleans and null then pass.
bool TextsAreUTF8(const jsonio::Value& value) {
  if (value.is_string()) return unicode::ValidUTF8(value.string_value());
  for (const jsonio::Value& item : value.array()) {
    if (!TextsAreUTF8(item)) return false;
  }
  for (const jsonio::Member& member : value.members()) {
    if (!unicode::ValidUTF8(member.key) || !TextsAreUTF8(member.value)) return false;
  }
  return true;
}

std::string WriteHtmlSafe(const jsonio::Value& value) { return jsonio::Write(value, jsonio::Escaping::kHtmlSafe); }

base::Result<jsonio::Value> ParseObject(std::string_view data, std::size_t max_bytes, const base::Sentinel& err) {
  jsonio::ReadOptions options;
  options.max_bytes = max_bytes;
  options.duplicate_keys = jsonio::DuplicateKeys::kRefuse;
  options.invalid_utf8 = jsonio::InvalidUtf8::kRefuse;
  auto parsed = jsonio::Parse(data, options);
  // Malformed, oversized and non-object input all give the caller's one error.
  if (!parsed.ok() || !parsed->is_object()) return err;
  return std::move(parsed).value();
}

}  // namespace localsync::recordjson
