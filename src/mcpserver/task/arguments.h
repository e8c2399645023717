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
#include "jsonio/read.h"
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

// What a tool family's decoding makes of the cases the common rules leave open. The defaults
// are the task tools' own.
struct TaskToolArgumentRules {
  bool empty_reads_as_object = true;  // empty arguments read as {}; else they are refused
  bool null_counts_as_given = false;  // a member set to JSON null is present; else it is refused
  // Bytes inside strings that are not UTF-8: refused, or read as U+FFFD each.
  jsonio::InvalidUtf8 invalid_utf8 = jsonio::InvalidUtf8::kRefuse;
};

// Decodes `raw` (empty means {}) and hands the parsed object to `decode`, which fills the
// target record and must refuse undeclared members at every depth. Every failure is
// kErrInvalidTaskToolArguments, whatever its cause.
base::Status DecodeTaskToolArguments(std::string_view raw, const TaskToolKeys& keys,
                                     const std::function<base::Status(const jsonio::Value&)>& decode);
// The same under a family's own `rules`.
base::Status DecodeTaskToolArguments(std::string_view raw, const TaskToolKeys& keys, const TaskToolArgumentRules& rules,
                                     const std::function<base::Status(const jsonio::Value&)>& decode);

template <class T>
concept StrictInputRecord = requires(const jsonio::Value& json) {
  { T::FromJson(json) } -> std::same_as<base::Result<T>>;
};

template <StrictInputRecord T>
base::Result<T> DecodeTaskToolArguments(std::string_view raw, const TaskToolKeys& keys,
                                        const TaskToolArgumentRules& rules = {}) {
  std::optional<T> target;
  RETURN_IF_ERROR(DecodeTaskToolArguments(raw, keys, rules, [&target](const jsonio::Value& json) -> base::Status {
    ASSIGN_OR_RETURN(target, T::FromJson(json));
    return base::Ok();
  }));
  return std::move(*target);
}

}  // namespace mcpserver
