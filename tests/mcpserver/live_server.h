// A server under test, driven over its line transport: requests go in as lines, and the test
// waits for the answer to each request id. The connection stays open until the harness ends,
// so no call is cut short by the end of input.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace mcpserver::testing
