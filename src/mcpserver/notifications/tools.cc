/*
 * Registers the three notification tools on the MCP server and turns their calls into coordinator
 * calls. The raw arguments of a call pass through Decode, which applies the rules of the called
 * tool; refused arguments are answered with an error result and never reach the coordinator.
 * Accepted ones go to Status, Prepare or Commit, and NativeNotificationResult shapes the output
 * for the host. The three handlers share one coordinator, because commit must find the operation
 * that prepare remembered.
 */
#include "mcpserver/notifications/tools.h"

#include "jsonio/object_reader.h"
#include "nativenotifier/identifiers.h"
#include "mcpserver/notifications/confirmation_app.h"
#include "mcpserver/notifications/results.h"
#include "mcpserver/task/arguments.h"
#include "mcpserver/tool_catalog.h"

namespace mcpserver {
namespace {

constexpr std::string_view kStatusTool = "artifact_get_native_notification_status";
constexpr std::string_view kPrepareTool = "artifact_prepare_native_notification_change";
// The patterns are what the schema tells the client; Decode checks the same values in code with
// ValidNativeNotificationToken and IsSha256Hex, so a change to one side needs the other.
constexpr std::string_view kTokenPattern = "^[A-Za-z0-9_-]{3,256}$";
constexpr std::string_view kHashPattern = "^[0-9a-f]{64}$";

mcp::Schema ChangeSchema() { return mcp::Schema::String().Enum({"enable", "disable", "update"}); }

mcp::Schema StatusSchema() { return mcp::Schema::Object(); }
mcp::Schema PrepareSchema() { return mcp::Schema::Object().Property("change", ChangeSchema()); }
mcp::Schema CommitSchema() {
  return mcp::Schema::Object()
      .Property("change", ChangeSchema())
      .Property("operation_token", mcp::Schema::String().Pattern(kTokenPattern))
      .Property("confirmation_hash", mcp::Schema::String().Pattern(kHashPattern));
}

// The arguments of the three tools; the status tool has none.
struct NativeNotificationArguments {
  std::string change;
  std::string operation_token;
  std::string confirmation_hash;

  static base::Result<NativeNotificationArguments> FromJson(const jsonio::Value& json) {
    NativeNotificationArguments in;
    jsonio::ObjectReader r(json, jsonio::UndeclaredKeys::kRefuse);
    // Declares the keys of all three tools and marks none as required. A value left empty is
    // refused later by Decode, where the called tool is known.
    r.String("change", in.change).String("operation_token", in.operation_token);
    r.String("confirmation_hash", in.confirmation_hash);
    RETURN_IF_ERROR(r.Finish());
    return in;
  }
};

// The match is exact and case-sensitive: "enable" passes, "Enable" and an empty string do not.
bool ValidChange(const std::string& change) { return change == "enable" || change == "update" || change == "disable"; }

enum class Which { kStatus, kPrepare, kCommit };

// The checked arguments, or nothing when the handler refuses them.
std::optional<NativeNotificationArguments> Decode(const mcp::ToolCall& call, const mcp::Schema& schema, Which which) {
  // FromJson knows the keys of all three tools, so the keys of the called tool's own schema are
  // passed along with the arguments.
  auto in = DecodeTaskToolArguments<NativeNotificationArguments>(call.raw_arguments(), KeysOfSchema(schema));
  if (!in.ok()) return std::nullopt;
  if (which != Which::kStatus && !ValidChange(in->change)) return std::nullopt;
  if (which == Which::kCommit && (!ValidNativeNotificationToken(in->operation_token) || !nativenotifier::IsSha256Hex(in->confirmation_hash))) {
    return std::nullopt;
  }
  return std::move(in).value();
}

// The catalog row and the definition are dereferenced unchecked, so name must have a row and that
// row a definition for host.
mcp::Tool ToolFor(std::string_view name, OptionalHost host, mcp::Schema schema) {
  std::optional<ToolDefinition> definition = ToolDefinitionFor(*FindToolRow(name), host);
  mcp::Tool tool;
  tool.name = definition->name;
  tool.description = definition->description;
  tool.input_schema = std::move(schema);
  tool.annotations = definition->annotations;
  tool.meta = definition->meta;
  return tool;
}

}  // namespace

base::Status AddNativeNotificationTools(mcp::Server& server, std::shared_ptr<NativeNotificationCoordinator> coordinator,
                                        OptionalHost host) {
  // The status tool stands for the whole family: where the host has no definition for it, nothing
  // is registered and the result is still success.
  if (!ToolDefinitionFor(*FindToolRow(kStatusTool), host).has_value()) return base::Ok();
  // Builds the handler for one tool. The shared pointer is captured by value, so the coordinator
  // lives as long as a handler that uses it.
  auto handler = [coordinator, host](Which which, mcp::Schema schema) {
    return [coordinator, host, which, schema = std::move(schema)](const base::Context& ctx,
                                                                   mcp::ToolCall& call) -> base::Result<mcp::ToolResult> {
      std::optional<NativeNotificationArguments> in = Decode(call, schema, which);
      if (!in) return NativeNotificationResult(host, NativeNotificationInvalidInput(), std::nullopt, true);
      switch (which) {
        case Which::kStatus:
          // The error flag stays false for whatever status the coordinator answers, here and in
          // the two cases below; only refused arguments set it.
          return NativeNotificationResult(host, coordinator->Status(ctx).ToJson(), std::nullopt, false);
        case Which::kPrepare: {
          PrepareNativeNotificationChangeOutput out = coordinator->Prepare(ctx, in->change);
          std::optional<mcp::Json> card;
          // The card is built from the full output, because on Codex the JSON passed beside it
          // loses the token and hash.
          if (IsCodex(host) && out.status == "prepared") card = NativeNotificationConfirmationMeta(out);
          return NativeNotificationResult(host, out.ToJson(), std::move(card), false);
        }
        case Which::kCommit:
          return NativeNotificationResult(
              host, coordinator->Commit(ctx, in->change, in->operation_token, in->confirmation_hash).ToJson(),
              std::nullopt, false);
      }
      return NativeNotificationResult(host, NativeNotificationInvalidInput(), std::nullopt, true);
    };
  };
  // The same schema goes in twice, once to be advertised and once to decode against. A failure
  // returns at once, and tools added before it are not removed here.
  RETURN_IF_ERROR(server.AddRawTool(ToolFor(kStatusTool, host, StatusSchema()), handler(Which::kStatus, StatusSchema())));
  RETURN_IF_ERROR(
      server.AddRawTool(ToolFor(kPrepareTool, host, PrepareSchema()), handler(Which::kPrepare, PrepareSchema())));
  return server.AddRawTool(ToolFor(kNativeNotificationCommitTool, host, CommitSchema()), handler(Which::kCommit, CommitSchema()));
}

base::Status AddNativeNotificationFamily(mcp::Server& server, const Config& config) {
  if (!config.host.has_value()) return base::Ok();
  NativeNotificationCoordinatorConfig coordinator;
  coordinator.host = std::string(credentialstore::ToString(*config.host));
  StateResolver resolve = config.resolve_state;
  // A missing resolver counts as no workspace. The test comes first because calling an empty
  // std::function throws.
  coordinator.resolve_workspace = [resolve](const base::Context& ctx) { return resolve && resolve(ctx).workspace_bound; };
  coordinator.controller = config.native_notification_controller;
  return AddNativeNotificationTools(server, std::make_shared<NativeNotificationCoordinator>(std::move(coordinator)),
                                    config.host);
}

}  // namespace mcpserver
