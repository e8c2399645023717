// An MCP server over newline-delimited JSON-RPC 2.0. The program registers tools and resources,
// then serves one connection until its input ends. `initialize` is answered on the reading
// thread; every other request runs on a thread of its own, so tool calls run concurrently and
// a call may wait for the client (URL elicitation) while others proceed.
//
//   mcp::Server server({"morvane", "1.0"});
//   server.AddTool(tool, [](const base::Context& ctx, mcp::ToolCall& call) { ... });
//   server.AddResource(resource, [](const base::Context& ctx, const std::string& uri) { ... });
//   base::Status s = server.ServeStreams(ctx, std::cin, std::cout);
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "mcp/json.h"
#include "mcp/protocol.h"
#include "mcp/transport.h"

namespace mcp {

inline constexpr base::Sentinel kDuplicateName{"mcp_duplicate_name", "a tool or resource with this name is already registered"};
inline constexpr base::Sentinel kInvalidTool{"mcp_invalid_tool", "invalid tool definition"};
inline constexpr base::Sentinel kResourceNotFound{"mcp_resource_not_found", "Resource not found"};
inline constexpr base::Sentinel kElicitationUnsupported{"mcp_elicitation_unsupported", "the client does not accept URL elicitation"};
inline constexpr base::Sentinel kConnectionClosed{"mcp_connection_closed", "the MCP connection is closed"};
inline constexpr base::Sentinel kClientError{"mcp_client_error", "the MCP client answered with an error"};

// The protocol versions this server speaks, newest first.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

struct ServerOptions {
  // Longest accepted input line; the client's own limit is 10 MiB.
  std::size_t max_line_bytes = std::size_t{10} << 20;
  // Requests handled at once; one more is refused with a JSON-RPC error rather than queued, so
  // the reader stays free to deliver cancellations and elicitation answers.
  std::size_t max_concurrent_requests = 64;
  // Runs once per connection when tool calls draw near: right after the first `tools/list`
  // answer has been written, or before the first other request (but `initialize` and `ping`)
  // when that comes first. A host lists the tools before it calls any, so what only tool calls
  // need can be prepared from here without delaying the host's first answers.
  std::function<void()> prepare_calls;
  // Runs on a thread of its own each time the connection has gone idle: `idle_after` after the
  // last request's answer was written, no request having come since. For work that pays only
  // while nothing else runs, such as handing the memory the calls freed back to the system.
  std::function<void()> on_idle;
  std::chrono::milliseconds idle_after{5'000};
};

class Peer;

// What a tool handler is given about its call, and its way back to the client.
class ToolCall {
 public:
  ToolCall(Peer& peer, std::string name, Json arguments, std::string raw_arguments, std::optional<Json> progress_token);

  const std::string& name() const { return name_; }
  // The arguments object ({} when the client sent none, or when they repeat a key or nest too
  // deep to be read: only a tool registered with AddRawTool is called then).
  const Json& arguments() const { return arguments_; }
  // The arguments exactly as the client wrote them (white space and escapes included), and
  // exactly empty when the client sent none. A repeated key elsewhere in the request has already
  // been refused with a JSON-RPC error; inside the arguments it is the tool's to refuse.
  const std::string& raw_arguments() const { return raw_arguments_; }

  // Sends `notifications/progress` for this call when its request carried a progress token, and
  // nothing otherwise. Every notification is written before the call's result.
  void NotifyProgress(double progress, std::optional<double> total = std::nullopt, std::string_view message = {});

  // Whether the client declared URL-mode elicitation.
  bool CanElicitUrl() const;
  // Asks the client to offer `request.url` to the person and waits for the answer, for as long
  // as `ctx` lives. kElicitationUnsupported when the client did not declare URL elicitation;
  // kConnectionClosed when the connection ends first; kClientError when the client refuses.
  base::Result<ElicitAction> ElicitUrl(const base::Context& ctx, const UrlElicitation& request);
  // Tells the client that the out-of-band interaction of a URL elicitation has finished.
  void NotifyElicitationComplete(std::string_view elicitation_id);

 private:
  Peer& peer_;
  std::string name_;
  Json arguments_;
  std::string raw_arguments_;
  std::optional<Json> progress_token_;
};

// A tool's answer. A returned error becomes a result with `isError` and the error's text.
using ToolHandler = std::function<base::Result<ToolResult>(const base::Context& ctx, ToolCall& call)>;
// A resource's content; kResourceNotFound (or an error carrying it) answers -32002.
using ResourceHandler = std::function<base::Result<ResourceContents>(const base::Context& ctx, const std::string& uri)>;

struct Registry;

class Server {
 public:
  explicit Server(Implementation implementation, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers a tool whose arguments are checked against `tool.input_schema` before `handler`
  // runs; a failure (arguments that cannot be read included) answers a tool error
  // "validating \"arguments\": <reason>". When the tool has an output schema, a result that is
  // not an error must carry matching structured content. Tools are listed in the order
  // registered. Register everything before serving.
  base::Status AddTool(Tool tool, ToolHandler handler);
  // Registers a tool whose handler checks its own arguments (see ToolCall::raw_arguments); the
  // input schema is published but not applied.
  base::Status AddRawTool(Tool tool, ToolHandler handler);
  base::Status AddResource(Resource resource, ResourceHandler handler);

  // Serves one connection until the input ends (answering Ok) or `ctx` is cancelled (answering
  // its error). In-flight calls are cancelled and joined before it returns.
  base::Status Serve(const base::Context& ctx, LineReader& in, LineWriter& out);
  base::Status ServeStreams(const base::Context& ctx, std::istream& in, std::ostream& out);

 private:
  base::Status Add(Tool tool, ToolHandler handler, bool validate);
  std::unique_ptr<Registry> registry_;
};

}  // namespace mcp
