// Lenient reads of members of a tool output's JSON: a member that is absent or of another type
// reads as the zero value, as it would from the record itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsonio/number.h"
#include "jsonio/value.h"

namespace mcpserver::internal {

inline std::string TextOf(const jsonio::Value& object, std::string_view key) {
  const jsonio::Value* v = object.Find(key);
  return v != nullptr && v->is_string() ? v->string_value() : std::string();
}

inline std::optional<std::int64_t> OptionalIntOf(const jsonio::Value& object, std::string_view key) {
  const jsonio::Value* v = object.Find(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return jsonio::LiteralToInt64(v->number_literal());
}

inline std::int64_t IntOf(const jsonio::Value& object, std::string_view key) {
  return OptionalIntOf(object, key).value_or(0);
}

inline std::optional<bool> OptionalBoolOf(const jsonio::Value& object, std::string_view key) {
  const jsonio::Value* v = object.Find(key);
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->bool_value();
}

inline std::vector<std::string> TextsOf(const jsonio::Value& object, std::string_view key) {
  std::vector<std::string> out;
  if (const jsonio::Value* v = object.Find(key)) {
    for (const jsonio::Value& item : v->array()) out.push_back(item.is_string() ? item.string_value() : std::string());
  }
  return out;
}

// The `title` of a nested record such as `task` or `output`; empty when it is absent.
inline std::string NestedTitleOf(const jsonio::Value& object, std::string_view key) {
  const jsonio::Value* nested = object.Find(key);
  return nested != nullptr && nested->is_object() ? TextOf(*nested, "title") : std::string();
}

}  // namespace mcpserver::internal
