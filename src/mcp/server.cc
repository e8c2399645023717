/*
 * Keeps the registered tools and resources and runs the read loop of a connection. Registration
 * checks a definition, compiles a tool's schemas and renders its listing before storing anything,
 * so a failed call leaves the registry as it was. Serve then lends the registry to a Session and
 * feeds it the input lines, while handlers reach the client through ToolCall. Calls read the
 * registry from several threads with no lock taken here, so registration must be finished before
 * serving.
 */
#include "mcp/server.h"

#include <cmath>
#include <istream>
#include <ostream>

#include "mcp/dispatch.h"
#include "mcp/session.h"

namespace mcp {
namespace {

// Tool names as MCP recommends: 1 to 128 of A-Z a-z 0-9 _ - .
bool ValidToolName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Clients refuse the whole tool list when one schema is not an object schema.
base::Result<Validator> CompileObjectSchema(const Schema& schema, std::string_view what) {
  // A nullable object, whose type is ["object", "null"], has no string type and is refused too.
  const std::string* type = FindString(schema.json(), "type");
  if (type == nullptr || *type != "object") {
    return base::Error::Tagged(kInvalidTool, std::string(what) + " must have type \"object\"");
  }
  base::Result<Validator> compiled = Validator::Compile(schema.json());
  if (!compiled.ok()) return compiled.error().Wrap(what);
  return compiled;
}

}  // namespace

// Only a reference to the peer is kept, so the peer must outlive the call.
ToolCall::ToolCall(Peer& peer, std::string name, Json arguments, std::string raw_arguments,
                   std::optional<Json> progress_token)
    : peer_(peer),
      name_(std::move(name)),
      arguments_(std::move(arguments)),
      raw_arguments_(std::move(raw_arguments)),
      progress_token_(std::move(progress_token)) {}

namespace {

// Whole numbers are written without a fraction ("2", not "2.0"); a non-finite one as 0.
Json ProgressNumber(double value) {
  // Below 9e15 a double holds whole numbers exactly and the cast cannot overflow: 2.0 becomes 2,
  // while 2.5 and 1e16 go on to Json::Double. NaN fails the first comparison and infinity the
  // second.
  if (std::floor(value) == value && std::fabs(value) < 9e15) return Json::Int(static_cast<std::int64_t>(value));
  base::Result<Json> number = Json::Double(value);
  return number.ok() ? *number : Json::Int(0);
}

}  // namespace

void ToolCall::NotifyProgress(double progress, std::optional<double> total, std::string_view message) {
  if (!progress_token_) return;
  Json params = MakeObject({{"progressToken", *progress_token_}, {"progress", ProgressNumber(progress)}});
  if (total) params.Set("total", ProgressNumber(*total));
  if (!message.empty()) params.Set("message", Str(message));
  peer_.Notify("notifications/progress", std::move(params));
}

bool ToolCall::CanElicitUrl() const { return peer_.client().elicit_url; }

base::Result<ElicitAction> ToolCall::ElicitUrl(const base::Context& ctx, const UrlElicitation& request) {
  if (!CanElicitUrl()) return kElicitationUnsupported;
  Json params = MakeObject({{"mode", Str("url")},
                            {"elicitationId", Str(request.elicitation_id)},
                            {"url", Str(request.url)},
                            {"message", Str(request.message)}});
  // Blocks this thread until the client answers; a cancelled context or a closed connection comes
  // back as the error from Request.
  ASSIGN_OR_RETURN(Json answer, peer_.Request(ctx, "elicitation/create", std::move(params)));
  static constexpr std::pair<std::string_view, ElicitAction> kActions[] = {
      {"accept", ElicitAction::kAccept}, {"decline", ElicitAction::kDecline}, {"cancel", ElicitAction::kCancel}};
  // A missing or unknown action is a client error and is not taken as a decline.
  if (const std::string* action = FindString(answer, "action")) {
    for (const auto& [text, value] : kActions) {
      if (*action == text) return value;
    }
  }
  return base::Error::Tagged(kClientError, std::string(kClientError.text) + ": malformed elicitation answer");
}

void ToolCall::NotifyElicitationComplete(std::string_view elicitation_id) {
  peer_.Notify("notifications/elicitation/complete", MakeObject({{"elicitationId", Str(elicitation_id)}}));
}

Server::Server(Implementation implementation, ServerOptions options)
    : registry_(std::make_unique<Registry>(Registry{std::move(implementation), options, {}, {}})) {}

// Defined here because the header only declares Registry, and unique_ptr needs the complete type
// to delete it.
Server::~Server() = default;

base::Status Server::AddTool(Tool tool, ToolHandler handler) { return Add(std::move(tool), std::move(handler), true); }

base::Status Server::AddRawTool(Tool tool, ToolHandler handler) { return Add(std::move(tool), std::move(handler), false); }

base::Status Server::Add(Tool tool, ToolHandler handler, bool validate) {
  if (!ValidToolName(tool.name) || !handler) {
    return base::Error::Tagged(kInvalidTool, "invalid tool definition \"" + tool.name + "\"");
  }
  if (registry_->FindTool(tool.name) != nullptr) {
    return base::Error::Tagged(kDuplicateName, "tool \"" + tool.name + "\" is already registered");
  }
  if (tool.meta && !tool.meta->is_object()) return base::Error::Tagged(kInvalidTool, "tool _meta must be an object");
  RegisteredTool entry{tool.name, std::string(), std::nullopt, std::nullopt, std::move(handler)};
  // A raw tool's schema is compiled as well, because it is published all the same and a bad one
  // must fail now; only its validator is dropped.
  ASSIGN_OR_RETURN(Validator input, CompileObjectSchema(tool.input_schema, "input schema of " + tool.name));
  if (validate) entry.input = std::move(input);
  if (tool.output_schema) {
    ASSIGN_OR_RETURN(entry.output, CompileObjectSchema(*tool.output_schema, "output schema of " + tool.name));
  }
  // This moves the tool away, so it comes after the last use of its name and schemas.
  entry.listing = WriteJson(ToJson(std::move(tool)));
  registry_->tools.push_back(std::move(entry));
  return base::Ok();
}

base::Status Server::AddResource(Resource resource, ResourceHandler handler) {
  if (resource.uri.empty() || resource.name.empty() || !handler) {
    return base::Error::Tagged(kInvalidTool, "invalid resource definition \"" + resource.uri + "\"");
  }
  // Resources are told apart by URI alone; two may share a name.
  if (registry_->FindResource(resource.uri) != nullptr) {
    return base::Error::Tagged(kDuplicateName, "resource \"" + resource.uri + "\" is already registered");
  }
  registry_->resources.push_back(RegisteredResource{std::move(resource), std::move(handler)});
  return base::Ok();
}

base::Status Server::Serve(const base::Context& ctx, LineReader& in, LineWriter& out) {
  // A read may block for long, so cancelling has to interrupt it; the loop then sees ctx.Done()
  // and stops.
  auto wake = ctx.OnCancel([&in] { in.Interrupt(); });
  Session session(*registry_, out, ctx);
  std::string line;
  for (;;) {
    LineReader::Outcome outcome = in.Read(line);
    if (outcome == LineReader::Outcome::kEnd || ctx.Done()) break;
    if (outcome == LineReader::Outcome::kTooLong) {
      session.OnTooLong();
    } else {
      session.OnLine(line);
    }
  }
  // Cancels and joins the calls while out is still usable. The context is asked afterwards, so a
  // cancellation wins over an ended input.
  session.Shutdown();
  if (auto err = ctx.Err()) return *err;
  return base::Ok();
}

base::Status Server::ServeStreams(const base::Context& ctx, std::istream& in, std::ostream& out) {
  // Both live on this stack frame, which is enough because Serve joins its worker threads before
  // returning.
  StreamLineReader reader(in, registry_->options.max_line_bytes);
  StreamLineWriter writer(out);
  return Serve(ctx, reader, writer);
}

}  // namespace mcp
