#include "mcpserver/task/arguments.h"

#include <algorithm>

#include "jsonio/errors.h"
#include "jsonio/read.h"

namespace mcpserver {
namespace {

bool Contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

jsonio::ReadOptions WalkOptions(jsonio::TrailingData trailing) {
  jsonio::ReadOptions options;
  options.max_bytes = kMaxTaskToolArgumentBytes;
  options.invalid_utf8 = jsonio::InvalidUtf8::kRefuse;
  options.trailing_data = trailing;
  options.max_depth = kMaxTaskToolNesting;
  return options;
}

// The walk's own words for what the reader found.
base::Result<bool> Walked(const base::Result<jsonio::Kind>& read) {
  if (read.ok()) return *read == jsonio::Kind::kObject;
  if (read.error().Is(jsonio::kDuplicateKey)) return kErrDuplicateTaskToolField;
  if (const auto* unclosed = read.error().As<jsonio::UnclosedContainer>()) {
    return unclosed->object ? kErrInvalidTaskToolObject : kErrInvalidTaskToolArray;
  }
  return read.error();
}

// Steps before the member map: size, encoding, one object with unique keys, nothing after it.
base::Status CheckShape(std::string_view text) {
  ASSIGN_OR_RETURN(bool object, Walked(jsonio::Check(text, WalkOptions(jsonio::TrailingData::kRefuse))));
  if (!object) return kErrInvalidTaskToolObject;
  return base::Ok();
}

base::Status CheckMembers(const jsonio::Value& object, const TaskToolKeys& keys) {
  for (const jsonio::Member& member : object.members()) {
    if (!Contains(keys.allowed, member.key) || member.value.is_null()) return kErrInvalidTaskToolArguments;
  }
  for (const std::string& name : keys.required) {
    if (object.Find(name) == nullptr) return kErrInvalidTaskToolArguments;
  }
  return base::Ok();
}

base::Status Decode(std::string_view raw, const TaskToolKeys& keys,
                    const std::function<base::Status(const jsonio::Value&)>& decode) {
  std::string_view text = raw.empty() ? std::string_view("{}") : raw;
  RETURN_IF_ERROR(CheckShape(text));
  jsonio::ReadOptions options;
  options.max_bytes = kMaxTaskToolArgumentBytes;
  options.invalid_utf8 = jsonio::InvalidUtf8::kRefuse;
  ASSIGN_OR_RETURN(jsonio::Value object, jsonio::Parse(text, options));
  RETURN_IF_ERROR(CheckMembers(object, keys));
  return decode(object);
}

}  // namespace

TaskToolKeys KeysOfSchema(const mcp::Schema& schema) {
  TaskToolKeys keys;
  if (const jsonio::Value* properties = schema.json().Find("properties")) {
    for (const jsonio::Member& m : properties->members()) keys.allowed.push_back(m.key);
  }
  if (const jsonio::Value* required = schema.json().Find("required")) {
    for (const jsonio::Value& name : required->array()) keys.required.push_back(name.string_value());
  }
  return keys;
}

base::Result<bool> WalkTaskToolJSONValue(std::string_view text) {
  return Walked(jsonio::Check(text, WalkOptions(jsonio::TrailingData::kIgnore)));
}

base::Status DecodeTaskToolArguments(std::string_view raw, const TaskToolKeys& keys,
                                     const std::function<base::Status(const jsonio::Value&)>& decode) {
  if (base::Status status = Decode(raw, keys, decode); !status.ok()) return kErrInvalidTaskToolArguments;
  return base::Ok();
}

}  // namespace mcpserver
