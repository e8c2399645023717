#include "localsync/record_json.h"

#include <charconv>

#include "jsonio/number.h"
#include "jsonio/read.h"
#include "jsonio/write.h"
#include "localsync/journal_validators.h"
#include "unicode/unicode.h"

namespace localsync::recordjson {

bool AppendString(std::string& out, std::string_view text) {
  if (!unicode::ValidUTF8(text)) return false;
  jsonio::AppendString(out, text, jsonio::Escaping::kHtmlSafe);
  return true;
}

bool DecodeInt64(const jsonio::Value& v, std::int64_t& out) {
  if (!v.is_number()) return false;
  std::optional<std::int64_t> n = jsonio::LiteralToInt64(v.number_literal());
  if (!n) return false;
  out = *n;
  return true;
}

bool DecodeUUIDText(const jsonio::Value& v, std::string& out) {
  if (!v.is_string() || !ValidUUIDText(v.string_value())) return false;
  out = v.string_value();
  return true;
}

bool DecodeTextList(const jsonio::Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  std::vector<std::string> list;
  list.reserve(v.array().size());
  for (const jsonio::Value& item : v.array()) {
    if (!item.is_string()) return false;
    list.push_back(item.string_value());
  }
  out = std::move(list);
  return true;
}

void AppendInt64(std::string& out, std::int64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

bool AppendTextList(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    if (!AppendString(out, list[i])) return false;
  }
  out += ']';
  return true;
}

base::Result<jsonio::Value> ParseObject(std::string_view data, std::size_t max_bytes, const base::Sentinel& err) {
  jsonio::ReadOptions options;
  options.max_bytes = max_bytes;
  options.duplicate_keys = jsonio::DuplicateKeys::kRefuse;
  options.invalid_utf8 = jsonio::InvalidUtf8::kRefuse;
  auto parsed = jsonio::Parse(data, options);
  if (!parsed.ok() || !parsed->is_object()) return err;
  return std::move(parsed).value();
}

}  // namespace localsync::recordjson
