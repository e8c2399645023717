/*
 * Turns a tool's raw argument text into a parsed JSON object, or refuses it, before the tool's own
 * decoder sees it. A first walk settles size, encoding, nesting and repeated keys; only then is
 * the text parsed and its top-level members held against the allowed and required names. The walk
 * keeps the distinct causes apart for callers of WalkTaskToolJSONValue, while
 * DecodeTaskToolArguments folds them into one error.
 */
#include "mcpserver/task/arguments.h"

#include <algorithm>

#include "jsonio/errors.h"
#include "jsonio/read.h"

namespace mcpserver {
namespace {

bool Contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

jsonio::ReadOptions WalkOptions(jsonio::TrailingData trailing,
                                jsonio::InvalidUtf8 invalid_utf8 = jsonio::InvalidUtf8::kRefuse) {
  jsonio::ReadOptions options;
  options.max_bytes = kMaxTaskToolArgumentBytes;
  options.invalid_utf8 = invalid_utf8;
  options.trailing_data = trailing;
  options.max_depth = kMaxTaskToolNesting;
  return options;
}

// The walk's own words for what the reader found.
base::Result<bool> Walked(const base::Result<jsonio::Kind>& read) {
  // A well-formed array or scalar is no error here: it gives false, and the caller decides what
  // that means.
  if (read.ok()) return *read == jsonio::Kind::kObject;
  if (read.error().Is(jsonio::kDuplicateKey)) return kErrDuplicateTaskToolField;
  if (const auto* unclosed = read.error().As<jsonio::UnclosedContainer>()) {
    return unclosed->object ? kErrInvalidTaskToolObject : kErrInvalidTaskToolArray;
  }
  return read.error();
}

// Steps before the member map: size, encoding, one object with unique keys, nothing after it.
base::Status CheckShape(std::string_view text, jsonio::InvalidUtf8 invalid_utf8) {
  // Trailing data is refused, so `{} {}` fails here, whereas WalkTaskToolJSONValue accepts it.
  ASSIGN_OR_RETURN(bool object,
                   Walked(jsonio::Check(text, WalkOptions(jsonio::TrailingData::kRefuse, invalid_utf8))));
  if (!object) return kErrInvalidTaskToolObject;
  return base::Ok();
}

base::Status CheckMembers(const jsonio::Value& object, const TaskToolKeys& keys, bool null_counts_as_given) {
  for (const jsonio::Member& member : object.members()) {
    // Under the default rules `{"a":null}` is refused even when `a` is allowed.
    if (!Contains(keys.allowed, member.key) || (member.value.is_null() && !null_counts_as_given)) {
      return kErrInvalidTaskToolArguments;
    }
  }
  // Only presence is asked for, so when null counts as given, a required member set to null
  // passes.
  for (const std::string& name : keys.required) {
    if (object.Find(name) == nullptr) return kErrInvalidTaskToolArguments;
  }
  return base::Ok();
}

base::Status Decode(std::string_view raw, const TaskToolKeys& keys, const TaskToolArgumentRules& rules,
                    const std::function<base::Status(const jsonio::Value&)>& decode) {
  if (raw.empty() && !rules.empty_reads_as_object) return kErrInvalidTaskToolArguments;
  std::string_view text = raw.empty() ? std::string_view("{}") : raw;
  RETURN_IF_ERROR(CheckShape(text, rules.invalid_utf8));
  // Nesting and trailing data are not set again because CheckShape has already bounded them. The
  // encoding rule must match the walk's, or text accepted there could be refused here.
  jsonio::ReadOptions options;
  options.max_bytes = kMaxTaskToolArgumentBytes;
  options.invalid_utf8 = rules.invalid_utf8;
  ASSIGN_OR_RETURN(jsonio::Value object, jsonio::Parse(text, options));
  RETURN_IF_ERROR(CheckMembers(object, keys, rules.null_counts_as_given));
  return decode(object);
}

}  // namespace

TaskToolKeys KeysOfSchema(const mcp::Schema& schema) {
  TaskToolKeys keys;
  // A schema without `properties` leaves the allowed list empty, and CheckMembers then refuses
  // every member.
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
  return DecodeTaskToolArguments(raw, keys, TaskToolArgumentRules{}, decode);
}

base::Status DecodeTaskToolArguments(std::string_view raw, const TaskToolKeys& keys, const TaskToolArgumentRules& rules,
                                     const std::function<base::Status(const jsonio::Value&)>& decode) {
  if (base::Status status = Decode(raw, keys, rules, decode); !status.ok()) return kErrInvalidTaskToolArguments;
  return base::Ok();
}

}  // namespace mcpserver
