// A server under test, driven over its line transport: requests go in as lines, and the test
// waits for the answer to each request id. The connection stays open until the harness ends,
// so no call is cut short by the end of input.
#pragma once

#include <charconv>
#include <system_error>
#include <string>
#include <string_view>

#include "jsonio/read.h"
#include "jsonio/write.h"
#include "mcp/live_client.h"
#include "mcp/server.h"

namespace mcpserver::testing {

class LiveServer {
 public:
  explicit LiveServer(mcp::Server& server) : client_(server) {
    Request(0, "initialize",
            R"({"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"test","version":"1"}})");
  }

  // Sends a request and waits for the message that answers it; null when none arrives.
  jsonio::Value Request(int id, std::string_view method, std::string_view params_json) {
    return client_.Request(std::to_string(id), method, params_json);
  }

  // The `result` of a tools/call with the given raw arguments text.
  jsonio::Value Call(std::string_view tool, std::string_view arguments_json) {
    jsonio::Value answer = Request(++last_id_, "tools/call",
                                   R"({"name":")" + std::string(tool) + R"(","arguments":)" + std::string(arguments_json) + "}");
    const jsonio::Value* result = answer.Find("result");
    return result != nullptr ? *result : answer;
  }

  jsonio::Value ListTools() {
    jsonio::Value answer = Request(++last_id_, "tools/list", "{}");
    const jsonio::Value* result = answer.Find("result");
    return result != nullptr && result->Find("tools") != nullptr ? *result->Find("tools") : jsonio::Value();
  }

 private:
  mcp::testing::LiveClient client_;
  int last_id_ = 0;
};

// The compact text of a value, members in their order.
inline std::string Text(const jsonio::Value& value) { return jsonio::Write(value, jsonio::Escaping::kNoHtml); }

// The member at a dotted path ("structuredContent.status", "content.0.text": a number steps into
// an array): a string as its text, anything else
// as its compact JSON, "<absent>" when there is none.
inline std::string Member(const jsonio::Value& object, std::string_view path) {
  const jsonio::Value* value = &object;
  std::size_t start = 0;
  while (value != nullptr && start <= path.size()) {
    std::size_t dot = path.find('.', start);
    std::string_view step = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (value->is_array()) {
      std::size_t index = 0;
      auto [end, ec] = std::from_chars(step.data(), step.data() + step.size(), index);
      value = ec == std::errc() && end == step.data() + step.size() && index < value->array().size()
                  ? &value->array()[index]
                  : nullptr;
    } else {
      value = value->Find(step);
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (value == nullptr) return "<absent>";
  return value->is_string() ? value->string_value() : Text(*value);
}

// The one text content of a tool result (a DudoRazed answer), parsed.
inline jsonio::Value TextJson(const jsonio::Value& result) {
  const std::string& text = result.Find("content")->array()[0].Find("text")->string_value();
  jsonio::ReadOptions options;
  options.max_bytes = text.size() + 1;
  return jsonio::Parse(text, options).value();
}

}  // namespace mcpserver::testing
