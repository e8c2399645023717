/*
 * Checks JSON values against a schema in two phases. Compile walks the schema once through Check,
 * which refuses unknown or malformed keywords and fills patterns_ with the compiled patterns.
 * Validate then walks schema and value together: At tests type, enum and const, Scalar the string
 * and number limits, and Container the members and items, for which it calls At again. This second
 * phase reads keyword values without testing their form, because Check has already done so.
 */
#include "mcp/validator.h"

#include <array>
#include <optional>
#include <string_view>

#include "jsonio/number.h"

namespace mcp {
namespace {

// Bounds the recursion of Check, and with it that of At, which descends through the same nested
// schemas. The outermost schema has depth 0, so an object schema at depth 64 is still accepted and
// one at 65 is refused.
constexpr int kMaxSchemaDepth = 64;

// The form a keyword's value must have. Check picks its test by this, and the two schema shapes
// also make it descend.
enum class Shape { kSchemaMap, kBoolOrSchema, kStringList, kAnyList, kAny, kCount, kNumber, kBool, kString, kType };

struct Keyword {
  std::string_view name;
  Shape shape;
};

// A name listed here is accepted by Check, but only its form is tested. The effect on values lives
// in At, Scalar and Container, so a new constraint needs code there too, or it would be accepted
// and never enforced.
constexpr std::array kKeywords{
    Keyword{"type", Shape::kType},
    Keyword{"properties", Shape::kSchemaMap},
    Keyword{"required", Shape::kStringList},
    Keyword{"additionalProperties", Shape::kBoolOrSchema},
    Keyword{"enum", Shape::kAnyList},
    Keyword{"const", Shape::kAny},
    Keyword{"minLength", Shape::kCount},
    Keyword{"maxLength", Shape::kCount},
    Keyword{"pattern", Shape::kString},
    Keyword{"minimum", Shape::kNumber},
    Keyword{"maximum", Shape::kNumber},
    Keyword{"items", Shape::kBoolOrSchema},
    Keyword{"minItems", Shape::kCount},
    Keyword{"maxItems", Shape::kCount},
    Keyword{"uniqueItems", Shape::kBool},
    Keyword{"title", Shape::kString},
    Keyword{"description", Shape::kString},
    Keyword{"default", Shape::kAny},
    Keyword{"examples", Shape::kAnyList},
};

constexpr std::array<std::string_view, 7> kTypeNames{"null", "boolean", "object", "array", "number", "integer", "string"};

const Keyword* FindKeyword(std::string_view name) {
  for (const Keyword& k : kKeywords) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

bool IsTypeName(const Json& j) {
  if (!j.is_string()) return false;
  for (std::string_view t : kTypeNames) {
    if (j.string_value() == t) return true;
  }
  return false;
}

// A non-negative whole number that fits 64 bits.
std::optional<std::uint64_t> CountOf(const Json& j) {
  if (!j.is_number()) return std::nullopt;
  if (auto n = jsonio::LiteralToUint64(j.number_literal())) return n;
  // Integral literals that the direct conversion turned down get a second chance through double.
  if (!IsIntegral(j)) return std::nullopt;
  auto d = jsonio::LiteralToDouble(j.number_literal());
  // The bound lies just under 2^64, about 1.845e19, so the cast below stays in range. Whole
  // numbers between the two are refused on this path.
  if (!d || *d < 0 || *d >= 1.8e19) return std::nullopt;
  return static_cast<std::uint64_t>(*d);
}

std::string_view TypeOf(const Json& v) {
  switch (v.kind()) {
    case jsonio::Kind::kNull: return "null";
    case jsonio::Kind::kBool: return "boolean";
    case jsonio::Kind::kObject: return "object";
    case jsonio::Kind::kArray: return "array";
    case jsonio::Kind::kString: return "string";
    case jsonio::Kind::kNumber: break;
  }
  return IsIntegral(v) ? "integer" : "number";
}

// TypeOf gives the narrowest name, so "number" needs its own test: 3 satisfies both "integer" and
// "number", while 3.5 satisfies only "number".
bool HasType(const Json& v, std::string_view type) {
  if (type == "number") return v.is_number();
  return TypeOf(v) == type;
}

// Negative when a < b, zero when equal, positive when a > b, by the numbers' exact values.
int CompareNumbers(const Json& a, const Json& b) { return jsonio::CompareLiterals(a.number_literal(), b.number_literal()); }

std::uint64_t CodePoints(const std::string& s) {
  std::uint64_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so each character counts
  // once, at its lead byte: C3 A9 gives 1, not 2.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::string Quote(std::string_view s) { return WriteJson(Str(s)); }

bool IsFalse(const Json& j) { return j.is_bool() && !j.bool_value(); }

}  // namespace

base::Result<Validator> Validator::Compile(Json schema) {
  Validator v;
  // Must come before the move, since Check reads the schema; it also fills patterns_ of the same
  // object that is returned.
  RETURN_IF_ERROR(v.Check(schema, 0));
  v.schema_ = std::move(schema);
  return v;
}

base::Status Validator::Check(const Json& schema, int depth) {
  // Tested before the depth, so a boolean schema passes at any level; it has nothing to descend
  // into.
  if (schema.is_bool()) return base::Ok();
  if (!schema.is_object() || depth > kMaxSchemaDepth) return kInvalidSchema;
  for (const jsonio::Member& member : schema.members()) {
    const Json& value = member.value;
    const Keyword* keyword = FindKeyword(member.key);
    if (keyword == nullptr) {
      return base::Error::Tagged(kInvalidSchema, "invalid schema: unsupported keyword " + Quote(member.key));
    }
    bool ok = true;
    switch (keyword->shape) {
      case Shape::kBoolOrSchema: RETURN_IF_ERROR(Check(value, depth + 1)); break;
      case Shape::kSchemaMap:
        ok = value.is_object();
        for (const jsonio::Member& sub : value.members()) RETURN_IF_ERROR(Check(sub.value, depth + 1));
        break;
      case Shape::kStringList:
        ok = value.is_array();
        for (const Json& s : value.array()) ok = ok && s.is_string();
        break;
      case Shape::kAnyList: ok = value.is_array(); break;
      case Shape::kAny: break;
      case Shape::kCount: ok = CountOf(value).has_value(); break;
      case Shape::kNumber: ok = value.is_number(); break;
      case Shape::kBool: ok = value.is_bool(); break;
      case Shape::kString: ok = value.is_string(); break;
      case Shape::kType:
        // An empty list of types is refused here, as in At it would match no value at all.
        ok = IsTypeName(value) || (value.is_array() && !value.array().empty());
        for (const Json& t : value.array()) ok = ok && IsTypeName(t);
        break;
    }
    if (!ok) return base::Error::Tagged(kInvalidSchema, "invalid schema: malformed keyword " + Quote(member.key));
  }
  // Runs for every object schema, nested ones included, because Scalar looks the pattern up by its
  // text and uses the entry without testing that it exists. A text that occurs twice is compiled
  // once.
  if (const std::string* source = FindString(schema, "pattern"); source != nullptr && !patterns_.contains(*source)) {
    ASSIGN_OR_RETURN(Pattern compiled, Pattern::Compile(*source));
    patterns_.emplace(*source, std::move(compiled));
  }
  return base::Ok();
}

std::optional<std::string> Validator::Validate(const Json& value) const { return At(schema_, value, "root"); }

// Returns at the first failure, cheap tests before the descent into members. `where` grows on the
// way down: the third item of member "files" is reported as root/files/2.
std::optional<std::string> Validator::At(const Json& schema, const Json& value, const std::string& where) const {
  if (schema.is_bool()) {
    if (schema.bool_value()) return std::nullopt;
    return where + ": no value is allowed here";
  }
  if (const Json* type = schema.Find("type")) {
    bool ok = false;
    if (type->is_string()) {
      ok = HasType(value, type->string_value());
    } else {
      for (const Json& t : type->array()) ok = ok || HasType(value, t.string_value());
    }
    if (!ok) return where + ": expected type " + WriteJson(*type) + ", got " + std::string(TypeOf(value));
  }
  if (const Json* allowed = schema.Find("enum")) {
    bool found = false;
    for (const Json& a : allowed->array()) found = found || JsonEqual(a, value);
    if (!found) return where + ": value is not one of " + WriteJson(*allowed);
  }
  if (const Json* constant = schema.Find("const"); constant != nullptr && !JsonEqual(*constant, value)) {
    return where + ": value must be " + WriteJson(*constant);
  }
  if (auto failure = Scalar(schema, value, where)) return failure;
  return Container(schema, value, where);
}

// Limits apply only to values of their own kind: minLength says nothing about a number, which
// passes unless `type` rules it out.
std::optional<std::string> Validator::Scalar(const Json& schema, const Json& value, const std::string& where) const {
  if (value.is_string()) {
    const std::string& s = value.string_value();
    // CountOf is dereferenced untested here and below; Check has refused any count it cannot read.
    if (const Json* min = schema.Find("minLength"); min != nullptr && CodePoints(s) < *CountOf(*min)) {
      return where + ": string is shorter than " + WriteJson(*min) + " characters";
    }
    if (const Json* max = schema.Find("maxLength"); max != nullptr && CodePoints(s) > *CountOf(*max)) {
      return where + ": string is longer than " + WriteJson(*max) + " characters";
    }
    if (const std::string* source = FindString(schema, "pattern")) {
      if (!patterns_.find(*source)->second.Search(s)) return where + ": string does not match pattern " + Quote(*source);
    }
  }
  if (value.is_number()) {
    // Both bounds are inclusive. Comparing the literals rather than doubles keeps large integers
    // apart that would round to the same double, such as 9007199254740992 and 9007199254740993.
    if (const Json* min = schema.Find("minimum"); min != nullptr && CompareNumbers(value, *min) < 0) {
      return where + ": " + value.number_literal() + " is less than the minimum " + min->number_literal();
    }
    if (const Json* max = schema.Find("maximum"); max != nullptr && CompareNumbers(value, *max) > 0) {
      return where + ": " + value.number_literal() + " is greater than the maximum " + max->number_literal();
    }
  }
  return std::nullopt;
}

std::optional<std::string> Validator::Container(const Json& schema, const Json& value, const std::string& where) const {
  if (value.is_object()) {
    if (const Json* required = schema.Find("required")) {
      for (const Json& name : required->array()) {
        if (value.Find(name.string_value()) == nullptr) return where + ": missing required property " + WriteJson(name);
      }
    }
    const Json* properties = schema.Find("properties");
    const Json* additional = schema.Find("additionalProperties");
    for (const jsonio::Member& member : value.members()) {
      const Json* sub = properties != nullptr ? properties->Find(member.key) : nullptr;
      // `additionalProperties` governs only members that `properties` doesn't name. False refuses
      // such a member, and a schema or true goes on to At; with the keyword absent, the member is
      // accepted unchecked.
      if (sub == nullptr && additional != nullptr) {
        if (IsFalse(*additional)) return where + ": unexpected property " + Quote(member.key);
        sub = additional;
      }
      if (sub == nullptr) continue;
      if (auto failure = At(*sub, member.value, where + "/" + member.key)) return failure;
    }
  }
  if (value.is_array()) {
    const Json::Array& items = value.array();
    if (const Json* min = schema.Find("minItems"); min != nullptr && items.size() < *CountOf(*min)) {
      return where + ": array has fewer than " + WriteJson(*min) + " items";
    }
    if (const Json* max = schema.Find("maxItems"); max != nullptr && items.size() > *CountOf(*max)) {
      return where + ": array has more than " + WriteJson(*max) + " items";
    }
    if (const Json* unique = schema.Find("uniqueItems"); unique != nullptr && unique->bool_value()) {
      // Compares each pair once, so n items cost up to n(n-1)/2 comparisons: 6 for 4 items, 4950
      // for 100.
      for (std::size_t i = 0; i < items.size(); ++i) {
        for (std::size_t j = i + 1; j < items.size(); ++j) {
          if (JsonEqual(items[i], items[j])) return where + ": array items are not unique";
        }
      }
    }
    if (const Json* each = schema.Find("items")) {
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (auto failure = At(*each, items[i], where + "/" + std::to_string(i))) return failure;
      }
    }
  }
  return std::nullopt;
}

}  // namespace mcp
