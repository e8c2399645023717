/*
 * Builds a JSON Schema as a single Json value held by the Schema object. A static function starts
 * it from a type or from given JSON, and the setters chain by returning the same object. Nested
 * schemas are copied in, so later changes to a property's schema do not reach its parent. Nothing
 * here checks that a keyword suits the type.
 */
#include "mcp/schema.h"

#include <algorithm>

namespace mcp {
namespace {

bool HasNull(const Json& list) {
  return std::any_of(list.array().begin(), list.array().end(), [](const Json& v) { return v.is_null(); });
}

}  // namespace

// The empty members are written up front, so an object without properties still publishes them.
Schema Schema::Object() {
  return Schema(MakeObject({{"type", Str("object")},
                            {"properties", Json::EmptyObject()},
                            {"required", Json::EmptyArray()},
                            {"additionalProperties", Json::Bool(false)}}));
}
Schema Schema::String() { return Schema(MakeObject({{"type", Str("string")}})); }
Schema Schema::Integer() { return Schema(MakeObject({{"type", Str("integer")}})); }
Schema Schema::Number() { return Schema(MakeObject({{"type", Str("number")}})); }
Schema Schema::Boolean() { return Schema(MakeObject({{"type", Str("boolean")}})); }
Schema Schema::Array(const Schema& items) { return Schema(MakeObject({{"type", Str("array")}, {"items", items.json_}})); }
Schema Schema::FromJson(Json json) { return Schema(std::move(json)); }

base::Result<Schema> Schema::FromText(std::string_view text) {
  ASSIGN_OR_RETURN(Json json, ParseJson(text, text.size() + 1));
  return Schema(std::move(json));
}

// Changes the container in place: a tool's schema is built a property at a time, and copying the
// whole container for each one made that quadratic.
void Schema::SetIn(std::string_view container, std::string key, Json value) {
  Json* inner = json_.Find(container);
  if (inner == nullptr) {
    json_.Set(std::string(container), Json::EmptyObject());
    // The pointer leads into json_, so it is fetched after Set and used before anything else
    // changes there.
    inner = json_.Find(container);
  }
  inner->Set(std::move(key), std::move(value));
}

Schema& Schema::Description(std::string_view text) {
  json_.Set("description", Str(text));
  return *this;
}

// A nullable enumeration lists null among its values too, whichever of the two is set first.
Schema& Schema::Nullable() {
  // Type "integer" becomes ["integer", "null"]. On a second call the type is an array, FindString
  // finds no string, and it stays as it is.
  if (const std::string* type = FindString(json_, "type")) json_.Set("type", MakeArray({Str(*type), Str("null")}));
  if (const Json* list = json_.Find("enum"); list != nullptr && !HasNull(*list)) {
    // The list lives inside json_, so a copy is extended and then set in its place.
    Json extended = *list;
    extended.Append(Json());
    json_.Set("enum", std::move(extended));
  }
  return *this;
}

Schema& Schema::Property(std::string_view name, const Schema& schema) {
  OptionalProperty(name, schema);
  Json* required = json_.Find("required");
  if (required == nullptr) {
    json_.Set("required", Json::EmptyArray());
    required = json_.Find("required");
  }
  required->Append(Str(name));
  return *this;
}

Schema& Schema::OptionalProperty(std::string_view name, const Schema& schema) {
  SetIn("properties", std::string(name), schema.json_);
  return *this;
}

// JSON Schema admits other members when the keyword is absent, so it is dropped by rebuilding the
// object with the remaining keys in their order.
Schema& Schema::AllowAdditionalProperties() {
  Json copy = Json::EmptyObject();
  for (const jsonio::Member& m : json_.members()) {
    if (m.key != "additionalProperties") copy.Set(m.key, m.value);
  }
  json_ = std::move(copy);
  return *this;
}

Schema& Schema::Enum(std::initializer_list<std::string_view> values) {
  Json list = Json::EmptyArray();
  for (std::string_view v : values) list.Append(Str(v));
  json_.Set("enum", std::move(list));
  const Json* type = json_.Find("type");
  // An array type means Nullable ran earlier: for String().Nullable().Enum({"a"}) this call leaves
  // the type alone and extends the list to ["a", null].
  if (type != nullptr && type->is_array()) Nullable();
  return *this;
}

Schema& Schema::Const(Json value) {
  json_.Set("const", std::move(value));
  return *this;
}

// This and the limits below each hold one keyword, so a repeated call replaces the earlier value.
Schema& Schema::MinLength(std::uint64_t n) {
  json_.Set("minLength", Json::Uint(n));
  return *this;
}
Schema& Schema::MaxLength(std::uint64_t n) {
  json_.Set("maxLength", Json::Uint(n));
  return *this;
}
Schema& Schema::Pattern(std::string_view regex) {
  json_.Set("pattern", Str(regex));
  return *this;
}
Schema& Schema::Minimum(std::int64_t n) {
  json_.Set("minimum", Json::Int(n));
  return *this;
}
Schema& Schema::Maximum(std::int64_t n) {
  json_.Set("maximum", Json::Int(n));
  return *this;
}
Schema& Schema::MinItems(std::uint64_t n) {
  json_.Set("minItems", Json::Uint(n));
  return *this;
}
Schema& Schema::MaxItems(std::uint64_t n) {
  json_.Set("maxItems", Json::Uint(n));
  return *this;
}
Schema& Schema::UniqueItems() {
  json_.Set("uniqueItems", Json::Bool(true));
  return *this;
}

}  // namespace mcp
