#include "mcp/validator.h"

#include <array>
#include <cmath>
#include <string_view>

namespace mcp {
namespace {

constexpr int kMaxSchemaDepth = 64;

enum class Shape { kSchema, kSchemaMap, kBoolOrSchema, kStringList, kAnyList, kAny, kCount, kNumber, kBool, kString, kType };

struct Keyword {
  std::string_view name;
  Shape shape;
};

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
    if (j.get_ref<const std::string&>() == t) return true;
  }
  return false;
}

bool IsCount(const Json& j) {
  return j.is_number_unsigned() || (j.is_number_integer() && j.get<std::int64_t>() >= 0) ||
         (j.is_number_float() && j.get<double>() >= 0 && std::floor(j.get<double>()) == j.get<double>());
}

bool IsIntegral(const Json& v) {
  return v.is_number_integer() || (v.is_number_float() && std::isfinite(v.get<double>()) &&
                                   std::floor(v.get<double>()) == v.get<double>());
}

std::string_view TypeOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    default: return IsIntegral(v) ? "integer" : "number";
  }
}

bool HasType(const Json& v, std::string_view type) {
  if (type == "number") return v.is_number();
  if (type == "integer") return IsIntegral(v);
  return TypeOf(v) == type;
}

// Negative when a < b, zero when equal, positive when a > b; exact for integers.
int CompareNumbers(const Json& a, const Json& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    bool au = a.is_number_unsigned();
    bool bu = b.is_number_unsigned();
    if (au && bu) {
      auto x = a.get<std::uint64_t>(), y = b.get<std::uint64_t>();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    if (!au && !bu) {
      auto x = a.get<std::int64_t>(), y = b.get<std::int64_t>();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    if (au) return -CompareNumbers(b, a);
    auto x = a.get<std::int64_t>();
    auto y = b.get<std::uint64_t>();
    return x < 0 || static_cast<std::uint64_t>(x) < y ? -1 : static_cast<std::uint64_t>(x) > y ? 1 : 0;
  }
  double x = a.get<double>(), y = b.get<double>();
  return x < y ? -1 : x > y ? 1 : 0;
}

std::uint64_t CodePoints(const std::string& s) {
  std::uint64_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::uint64_t Count(const Json& j) {
  return j.is_number_float() ? static_cast<std::uint64_t>(j.get<double>()) : j.get<std::uint64_t>();
}

std::string Quote(std::string_view s) { return WriteJson(Json(s)); }

}  // namespace

base::Result<Validator> Validator::Compile(Json schema) {
  Validator v;
  RETURN_IF_ERROR(v.Check(schema, 0));
  v.schema_ = std::move(schema);
  return v;
}

base::Status Validator::Check(const Json& schema, int depth) {
  if (schema.is_boolean()) return base::Ok();
  if (!schema.is_object() || depth > kMaxSchemaDepth) return kInvalidSchema;
  for (const auto& [name, value] : schema.items()) {
    const Keyword* keyword = FindKeyword(name);
    if (keyword == nullptr) {
      return base::Error::Tagged(kInvalidSchema, "invalid schema: unsupported keyword " + Quote(name));
    }
    bool ok = true;
    switch (keyword->shape) {
      case Shape::kSchema: RETURN_IF_ERROR(Check(value, depth + 1)); break;
      case Shape::kBoolOrSchema: RETURN_IF_ERROR(Check(value, depth + 1)); break;
      case Shape::kSchemaMap:
        ok = value.is_object();
        for (const auto& [member, sub] : value.items()) RETURN_IF_ERROR(Check(sub, depth + 1));
        break;
      case Shape::kStringList:
        ok = value.is_array();
        for (const Json& s : value) ok = ok && s.is_string();
        break;
      case Shape::kAnyList: ok = value.is_array(); break;
      case Shape::kAny: break;
      case Shape::kCount: ok = IsCount(value); break;
      case Shape::kNumber: ok = value.is_number(); break;
      case Shape::kBool: ok = value.is_boolean(); break;
      case Shape::kString: ok = value.is_string(); break;
      case Shape::kType:
        ok = IsTypeName(value) || (value.is_array() && !value.empty());
        if (value.is_array()) {
          for (const Json& t : value) ok = ok && IsTypeName(t);
        }
        break;
    }
    if (!ok) return base::Error::Tagged(kInvalidSchema, "invalid schema: malformed keyword " + Quote(name));
  }
  if (auto it = schema.find("pattern"); it != schema.end()) {
    const std::string& source = it->get_ref<const std::string&>();
    if (patterns_.find(source) == patterns_.end()) {
      ASSIGN_OR_RETURN(Pattern compiled, Pattern::Compile(source));
      patterns_.emplace(source, std::move(compiled));
    }
  }
  return base::Ok();
}

std::optional<std::string> Validator::Validate(const Json& value) const { return At(schema_, value, "root"); }

std::optional<std::string> Validator::At(const Json& schema, const Json& value, const std::string& where) const {
  if (schema.is_boolean()) {
    if (schema.get<bool>()) return std::nullopt;
    return where + ": no value is allowed here";
  }
  if (auto it = schema.find("type"); it != schema.end()) {
    bool ok = false;
    if (it->is_string()) {
      ok = HasType(value, it->get_ref<const std::string&>());
    } else {
      for (const Json& t : *it) ok = ok || HasType(value, t.get_ref<const std::string&>());
    }
    if (!ok) return where + ": expected type " + WriteJson(*it) + ", got " + std::string(TypeOf(value));
  }
  if (auto it = schema.find("enum"); it != schema.end()) {
    bool found = false;
    for (const Json& allowed : *it) found = found || JsonEqual(allowed, value);
    if (!found) return where + ": value is not one of " + WriteJson(*it);
  }
  if (auto it = schema.find("const"); it != schema.end()) {
    if (!JsonEqual(*it, value)) return where + ": value must be " + WriteJson(*it);
  }
  if (auto failure = Scalar(schema, value, where)) return failure;
  return Container(schema, value, where);
}

std::optional<std::string> Validator::Scalar(const Json& schema, const Json& value, const std::string& where) const {
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (auto it = schema.find("minLength"); it != schema.end() && CodePoints(s) < Count(*it)) {
      return where + ": string is shorter than " + WriteJson(*it) + " characters";
    }
    if (auto it = schema.find("maxLength"); it != schema.end() && CodePoints(s) > Count(*it)) {
      return where + ": string is longer than " + WriteJson(*it) + " characters";
    }
    if (auto it = schema.find("pattern"); it != schema.end()) {
      const std::string& source = it->get_ref<const std::string&>();
      if (!patterns_.find(source)->second.Search(s)) return where + ": string does not match pattern " + Quote(source);
    }
  }
  if (value.is_number()) {
    if (auto it = schema.find("minimum"); it != schema.end() && CompareNumbers(value, *it) < 0) {
      return where + ": " + WriteJson(value) + " is less than the minimum " + WriteJson(*it);
    }
    if (auto it = schema.find("maximum"); it != schema.end() && CompareNumbers(value, *it) > 0) {
      return where + ": " + WriteJson(value) + " is greater than the maximum " + WriteJson(*it);
    }
  }
  return std::nullopt;
}

std::optional<std::string> Validator::Container(const Json& schema, const Json& value, const std::string& where) const {
  if (value.is_object()) {
    if (auto it = schema.find("required"); it != schema.end()) {
      for (const Json& name : *it) {
        if (!value.contains(name.get_ref<const std::string&>())) {
          return where + ": missing required property " + WriteJson(name);
        }
      }
    }
    auto properties = schema.find("properties");
    auto additional = schema.find("additionalProperties");
    for (const auto& [name, member] : value.items()) {
      const Json* sub = nullptr;
      if (properties != schema.end()) {
        if (auto p = properties->find(name); p != properties->end()) sub = &*p;
      }
      if (sub == nullptr && additional != schema.end()) {
        if (additional->is_boolean() && !additional->get<bool>()) {
          return where + ": unexpected property " + Quote(name);
        }
        sub = &*additional;
      }
      if (sub == nullptr) continue;
      if (auto failure = At(*sub, member, where + "/" + name)) return failure;
    }
  }
  if (value.is_array()) {
    if (auto it = schema.find("minItems"); it != schema.end() && value.size() < Count(*it)) {
      return where + ": array has fewer than " + WriteJson(*it) + " items";
    }
    if (auto it = schema.find("maxItems"); it != schema.end() && value.size() > Count(*it)) {
      return where + ": array has more than " + WriteJson(*it) + " items";
    }
    if (auto it = schema.find("uniqueItems"); it != schema.end() && it->get<bool>()) {
      for (size_t i = 0; i < value.size(); ++i) {
        for (size_t j = i + 1; j < value.size(); ++j) {
          if (JsonEqual(value[i], value[j])) return where + ": array items are not unique";
        }
      }
    }
    if (auto it = schema.find("items"); it != schema.end()) {
      for (size_t i = 0; i < value.size(); ++i) {
        if (auto failure = At(*it, value[i], where + "/" + std::to_string(i))) return failure;
      }
    }
  }
  return std::nullopt;
}

}  // namespace mcp
