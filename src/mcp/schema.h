// Builder of the JSON Schemas that tools publish. Object schemas are strict by default
// (`additionalProperties` false, `required` always written) because tool arguments and outputs
// are closed records.
//
//   Schema::Object()
//       .Property("team_id", Schema::String().Pattern(kUuidPattern))
//       .OptionalProperty("page_token", Schema::String().MinLength(1))
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/json.h"

namespace mcp {

class Schema {
 public:
  static Schema Object();
  static Schema String();
  static Schema Integer();
  static Schema Number();
  static Schema Boolean();
  static Schema Array(const Schema& items);

  // A schema given as JSON (for instance one read from a golden file). Registration checks it
  // uses only keywords the validator knows.
  static Schema FromJson(Json json);
  // A schema given as JSON text; malformed text fails.
  static base::Result<Schema> FromText(std::string_view text);

  Schema& Description(std::string_view text);
  // Also accepts JSON null: the type becomes [type, "null"] and an enumeration gains null.
  Schema& Nullable();

  // Object members, in the order added. `Property` makes the member required.
  Schema& Property(std::string_view name, const Schema& schema);
  Schema& OptionalProperty(std::string_view name, const Schema& schema);
  Schema& AllowAdditionalProperties();

  Schema& Enum(std::initializer_list<std::string_view> values);
  Schema& Const(Json value);
  Schema& MinLength(std::uint64_t n);
  Schema& MaxLength(std::uint64_t n);
  Schema& Pattern(std::string_view regex);
  Schema& Minimum(std::int64_t n);
  Schema& Maximum(std::int64_t n);
  Schema& MinItems(std::uint64_t n);
  Schema& MaxItems(std::uint64_t n);
  Schema& UniqueItems();

  const Json& json() const& { return json_; }
  Json json() && { return std::move(json_); }
  std::string ToText() const { return WriteJson(json_); }

 private:
  // Replaces the member `key` of the object member `container` (creating both as needed).
  void SetIn(std::string_view container, std::string key, Json value);

  explicit Schema(Json json) : json_(std::move(json)) {}
  Json json_;
};

}  // namespace mcp
