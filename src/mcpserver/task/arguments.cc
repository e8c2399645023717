#include "mcpserver/task/arguments.h"

#include <algorithm>
#include <set>

#include "jsonio/errors.h"
#include "jsonio/read.h"

namespace mcpserver {
namespace {

struct OpenValue {
  bool object;
  std::set<std::string, std::less<>> seen;  // keys of an object so far
};

bool IsScalar(TokenKind kind) {
  return kind == TokenKind::kString || kind == TokenKind::kNumber || kind == TokenKind::kBool ||
         kind == TokenKind::kNull;
}

bool Contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Steps before the member map: size, encoding, one object with unique keys, nothing after it.
base::Status CheckShape(std::string_view text) {
  if (text.size() > kMaxTaskToolArgumentBytes) return jsonio::kTooLarge;
  JsonTokenReader reader(text);
  ASSIGN_OR_RETURN(bool object, WalkTaskToolJSONValue(reader));
  if (!object) return kErrInvalidTaskToolObject;
  ASSIGN_OR_RETURN(Token after, reader.Next());
  if (after.kind != TokenKind::kEnd) return jsonio::kTrailingData;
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

// Iterative, so nesting costs heap rather than stack; `open` holds the containers entered.
base::Result<bool> WalkTaskToolJSONValue(JsonTokenReader& reader) {
  std::vector<OpenValue> open;
  bool last_was_object = false;
  ASSIGN_OR_RETURN(Token token, reader.Next());
  for (;;) {
    if (token.kind == TokenKind::kBeginArray || token.kind == TokenKind::kBeginObject) {
      if (open.size() >= kMaxTaskToolNesting) return jsonio::kTooDeep;
      open.push_back(OpenValue{token.kind == TokenKind::kBeginObject, {}});
    } else if (IsScalar(token.kind)) {
      last_was_object = false;
    } else {
      return kErrInvalidTaskToolDelimiter;
    }
    // Close every container that ends here, then read the token that starts the next value.
    for (bool next_value = false; !next_value;) {
      if (open.empty()) return last_was_object;
      OpenValue& top = open.back();
      const char c = reader.PeekSignificant();
      bool closing = c == ']' || c == '}' || c == '\0';
      if (closing) {
        base::Result<Token> end = reader.Next();
        TokenKind expected = top.object ? TokenKind::kEndObject : TokenKind::kEndArray;
        if (!end.ok() || end->kind != expected) return top.object ? kErrInvalidTaskToolObject : kErrInvalidTaskToolArray;
        last_was_object = top.object;
        open.pop_back();
        continue;
      }
      if (top.object) {
        ASSIGN_OR_RETURN(Token key, reader.Next());
        if (key.kind != TokenKind::kString) return kErrInvalidTaskToolObject;
        if (!top.seen.insert(std::move(key.text)).second) return kErrDuplicateTaskToolField;
      }
      ASSIGN_OR_RETURN(token, reader.Next());
      next_value = true;
    }
  }
}

base::Status DecodeTaskToolArguments(std::string_view raw, const TaskToolKeys& keys,
                                     const std::function<base::Status(const jsonio::Value&)>& decode) {
  if (base::Status status = Decode(raw, keys, decode); !status.ok()) return kErrInvalidTaskToolArguments;
  return base::Ok();
}

}  // namespace mcpserver
