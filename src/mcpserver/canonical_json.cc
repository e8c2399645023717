/*
 * Turns JSON values and raw bytes into one sorted, HTML-safe text, and rewrites number literals as
 * doubles. Parsing and writing are left to jsonio. Neither text function runs NumbersAsDoubles, so
 * a caller that wants converted numbers in the text has to convert first.
 */
#include "mcpserver/canonical_json.h"

#include "jsonio/errors.h"
#include "jsonio/number.h"
#include "jsonio/read.h"
#include "jsonio/write.h"
#include "unicode/unicode.h"

namespace mcpserver {

std::string WriteCanonicalJSON(const jsonio::Value& value) {
  return jsonio::WriteSorted(value, jsonio::Escaping::kHtmlSafe);
}

base::Result<std::string> CanonicalizeJSONBytes(std::string_view bytes) {
  jsonio::ReadOptions options;
  // The limit is the input's own length, so size alone is no reason to refuse it.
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
      // One number out of range fails the whole conversion: the error passes up through the
      // enclosing arrays and objects, and no partly converted value comes back.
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

bool IsBlank(std::string_view text) { return unicode::TrimSpace(text).empty(); }

}  // namespace mcpserver
