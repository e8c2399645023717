#include "mcp/schema.h"

#include <algorithm>

namespace mcp {

Schema Schema::Object() {
  return Schema(Json{{"type", "object"}, {"properties", Json::object()}, {"required", Json::array()},
                     {"additionalProperties", false}});
}
Schema Schema::String() { return Schema(Json{{"type", "string"}}); }
Schema Schema::Integer() { return Schema(Json{{"type", "integer"}}); }
Schema Schema::Number() { return Schema(Json{{"type", "number"}}); }
Schema Schema::Boolean() { return Schema(Json{{"type", "boolean"}}); }
Schema Schema::Array(const Schema& items) { return Schema(Json{{"type", "array"}, {"items", items.json_}}); }
Schema Schema::FromJson(Json json) { return Schema(std::move(json)); }

Schema& Schema::Description(std::string_view text) {
  json_["description"] = text;
  return *this;
}

// A nullable enumeration lists null among its values too, whichever of the two is set first.
Schema& Schema::Nullable() {
  Json type = json_["type"];
  if (type.is_string()) json_["type"] = Json::array({type, "null"});
  if (auto it = json_.find("enum"); it != json_.end() && std::find(it->begin(), it->end(), Json(nullptr)) == it->end()) {
    it->push_back(nullptr);
  }
  return *this;
}

Schema& Schema::Property(std::string_view name, const Schema& schema) {
  OptionalProperty(name, schema);
  json_["required"].push_back(name);
  return *this;
}

Schema& Schema::OptionalProperty(std::string_view name, const Schema& schema) {
  json_["properties"][std::string(name)] = schema.json_;
  return *this;
}

Schema& Schema::AllowAdditionalProperties() {
  json_.erase("additionalProperties");
  return *this;
}

Schema& Schema::Enum(std::initializer_list<std::string_view> values) {
  Json list = Json::array();
  for (std::string_view v : values) list.push_back(v);
  json_["enum"] = std::move(list);
  if (json_["type"].is_array()) Nullable();
  return *this;
}

Schema& Schema::Const(Json value) {
  json_["const"] = std::move(value);
  return *this;
}

Schema& Schema::MinLength(std::uint64_t n) {
  json_["minLength"] = n;
  return *this;
}
Schema& Schema::MaxLength(std::uint64_t n) {
  json_["maxLength"] = n;
  return *this;
}
Schema& Schema::Pattern(std::string_view regex) {
  json_["pattern"] = regex;
  return *this;
}
Schema& Schema::Minimum(std::int64_t n) {
  json_["minimum"] = n;
  return *this;
}
Schema& Schema::Maximum(std::int64_t n) {
  json_["maximum"] = n;
  return *this;
}
Schema& Schema::MinItems(std::uint64_t n) {
  json_["minItems"] = n;
  return *this;
}
Schema& Schema::MaxItems(std::uint64_t n) {
  json_["maxItems"] = n;
  return *this;
}
Schema& Schema::UniqueItems() {
  json_["uniqueItems"] = true;
  return *this;
}

}  // namespace mcp
