// Strict decoding of the raw arguments of tools registered with hand-written schemas. The
// arguments must be one JSON object of at most 64 KiB with no repeated key at any depth, only
// allowed top-level members, none of them null, every required member present, and nothing the
// target record does not declare. Value rules are each tool's own check.
#pragma once

#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "jsonio/value.h"
#include "mcp/schema.h"

namespace mcpserver {

inline constexpr base::Sentinel kErrInvalidTaskToolArguments{"invalid_task_tool_arguments",
                                                             "invalid Task tool arguments"};
inline constexpr base::Sentinel kErrInvalidTaskToolDelimiter{"invalid_task_tool_delimiter",
                                                             "invalid Task tool delimiter"};
inline constexpr base::Sentinel kErrDuplicateTaskToolField{"duplicate_task_tool_field", "duplicate Task tool field"};
inline constexpr base::Sentinel kErrInvalidTaskToolObject{"invalid_task_tool_object", "invalid Task tool object"};
inline constexpr base::Sentinel kErrInvalidTaskToolArray{"invalid_task_tool_array", "invalid Task tool array"};

inline constexpr std::size_t kMaxTaskToolArgumentBytes = 65536;
// Deeper nesting is refused by the walk (jsonio::kTooDeep).
inline constexpr std::size_t kMaxTaskToolNesting = 10000;


// The top-level members a tool accepts and those it requires.
struct TaskToolKeys {
  std::vector<std::string> allowed;
  std::vector<std::string> required;
};

// The keys of an object schema: its property names in order, and its required list.
TaskToolKeys KeysOfSchema(const mcp::Schema& schema);

// Reads the first JSON value of `text` (at most kMaxTaskToolArgumentBytes of valid UTF-8, nested
// at most kMaxTaskToolNesting deep; nothing after the value is looked at) and answers whether it
// is an object. A key repeated within one object fails as kErrDuplicateTaskToolField, an array or
// object the text leaves open or closes with the other bracket as kErrInvalidTaskToolArray or
// kErrInvalidTaskToolObject; any other fault is the reader's own error.
base::Result<bool> WalkTaskToolJSONValue(std::string_view text);

// Decodes `raw` (empty means {}) and hands the parsed object to `decode`, which fills the
// target record and must refuse undeclared members at every depth. Every failure is
// kErrInvalidTaskToolArguments, whatever its cause.
base::Status DecodeTaskToolArguments(std::string_view raw, const TaskToolKeys& keys,
                                     const std::function<base::Status(const jsonio::Value&)>& decode);

template <class T>
concept StrictInputRecord = requires(const jsonio::Value& json) {
  { T::FromJson(json) } -> std::same_as<base::Result<T>>;
};

template <StrictInputRecord T>
base::Result<T> DecodeTaskToolArguments(std::string_view raw, const TaskToolKeys& keys) {
  std::optional<T> target;
  RETURN_IF_ERROR(DecodeTaskToolArguments(raw, keys, [&target](const jsonio::Value& json) -> base::Status {
    ASSIGN_OR_RETURN(target, T::FromJson(json));
    return base::Ok();
  }));
  return std::move(*target);
}

}  // namespace mcpserver
