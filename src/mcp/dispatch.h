// Internal to the component: the registry a server is built into, and the protocol methods that
// answer requests from it. The session (session.h) owns framing, threads and ids; the methods
// only turn params into a result or a JSON-RPC error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "mcp/json.h"
#include "mcp/protocol.h"
#include "mcp/server.h"
#include "mcp/validator.h"

namespace mcp {

// JSON-RPC and MCP error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kServerBusy = -32000;
inline constexpr int kResourceNotFoundCode = -32002;

struct RpcError {
  int code;
  std::string message;
  std::optional<Json> data;
};

struct Answer {
  Json result;
  std::optional<RpcError> error;
  // The result already written as JSON text, written in place of `result` when not empty.
  std::string result_text;

  static Answer Ok(Json result) {
    Answer answer;
    answer.result = std::move(result);
    return answer;
  }
  static Answer OkText(std::string text) {
    Answer answer;
    answer.result_text = std::move(text);
    return answer;
  }
  static Answer Fail(int code, std::string message, std::optional<Json> data = std::nullopt) {
    Answer answer;
    answer.error = RpcError{code, std::move(message), std::move(data)};
    return answer;
  }
};

struct RegisteredTool {
  std::string name;
  // The tool's wire form as JSON text, written once; the definition itself is not kept.
  std::string listing;
  std::optional<Validator> input;
  std::optional<Validator> output;
  ToolHandler handler;
};

struct RegisteredResource {
  Resource resource;
  ResourceHandler handler;
};

struct Registry {
  Implementation implementation;
  ServerOptions options;
  std::vector<RegisteredTool> tools;
  std::vector<RegisteredResource> resources;

  const RegisteredTool* FindTool(std::string_view name) const;
  const RegisteredResource* FindResource(std::string_view uri) const;
};

// What the client declared in `initialize`.
struct ClientState {
  std::string protocol_version;
  bool elicit_url = false;
};

// The session as the methods and tool calls see it.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void Notify(std::string_view method, Json params) = 0;
  // Sends a request to the client and waits for its answer while `ctx` lives.
  virtual base::Result<Json> Request(const base::Context& ctx, std::string_view method, Json params) = 0;
  virtual ClientState client() const = 0;
};

// The `arguments` of a tools/call: the exact text the client wrote (nothing when absent), and,
// when that text repeats a key or nests deeper than the envelope is read, why it could not be
// read; `params` then holds no `arguments`, and the tool answers the fault itself.
struct ToolArguments {
  std::optional<std::string> raw;
  std::optional<base::Error> unreadable;
};

struct MethodEnv {
  const Registry& registry;
  Peer& peer;
  const base::Context& ctx;
  const Json& params;  // an object
  const ToolArguments& arguments;
};

using MethodFn = Answer (*)(const MethodEnv& env);

// The handler of a request method other than `initialize`, or null when the method is unknown.
MethodFn FindMethod(std::string_view method);

// Answers `initialize` and fills `client` from what the client declared.
Answer Initialize(const Registry& registry, const Json& params, ClientState& client);

}  // namespace mcp
