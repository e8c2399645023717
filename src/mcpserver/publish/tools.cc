// The publish tools: each handler joins a call to the coordinator and picks the card of its
// answer; no outcome is ever a protocol error.
#include "mcpserver/publish/tools.h"

#include <array>

#include "mcpserver/canonical_json.h"
#include "mcpserver/dudorazed_result.h"
#include "mcpserver/publish/cards.h"
#include "mcpserver/tool_catalog.h"

namespace mcpserver::publish {
namespace {

// Both views point at string literals, so a message handed out by MessageOf stays valid for the
// life of the program.
struct MessageRow {
  std::string_view status;
  std::string_view message;
};

// The array size must equal the number of rows: a larger size would leave a row with an empty
// status, which would match an answer that has no status and give it an empty message.
constexpr std::array<MessageRow, 5> kMessages{{
    {"prepared", "发布摘要已经准备好。优先使用 DudoRazed 原生选项框确认或取消；控件不可用时接受用户直接输入决定或补充信息。"},
    {"published", "产出物已经发布。"},
    {"room_ready", "产出物页面已经准备好打开。"},
    {"invalid_target", "请选择新建或更新已有产出物。"},
    {"title_required", "请选择产出物标题后继续。"},
}};
constexpr std::string_view kOtherMessage = "这次发布操作没有完成，请按 action 字段处理当前状态。";
// Written by ForHost and compared again in DudoRazedPublishToolResult; both must use the same
// word, or the prepared answer loses its fallback_action.
constexpr std::string_view kConfirmInDudoRazed = "confirm_publish_in_dudorazed";

// Exact match, first row wins. An answer without a status arrives here as an empty view, matches
// no row and gets kOtherMessage.
std::string_view MessageOf(std::string_view status) {
  for (const MessageRow& row : kMessages) {
    if (row.status == status) return row.message;
  }
  return kOtherMessage;
}

// On DudoRazed a prepared publish is confirmed in DudoRazed's own option box.
template <class Output>
Output ForHost(OptionalHost host, Output output) {
  // Any other next_action passes through unchanged, so a refusal keeps its own instruction. The
  // handlers call this before building the card, which therefore sees the rewritten word.
  if (IsDudoRazed(host) && output.next_action == "confirm_publish") output.next_action = std::string(kConfirmInDudoRazed);
  return output;
}

template <class In, class Out>
base::Status Add(mcp::Server& server, std::string_view name, OptionalHost host, HostToolHandler<In, Out> handler) {
  // The name must have a row in the tool catalog, as the lookup is dereferenced without a check.
  std::optional<ToolDefinition> definition = ToolDefinitionFor(*FindToolRow(name), host);
  // A tool with no definition for this host is skipped as a success, so that the registrations
  // after it still run.
  if (!definition.has_value()) return base::Ok();
  return AddHostTool<In, Out>(server, *definition, host, std::move(handler), DudoRazedPublishToolResult);
}

}  // namespace

mcp::ToolResult DudoRazedPublishToolResult(const mcp::Json& output) {
  if (!output.is_object()) {
    mcp::ToolResult failure;
    failure.content.push_back(mcp::Content::Text(std::string(kDudoRazedPublishFailureText)));
    failure.is_error = true;
    return failure;
  }
  const std::string* status = mcp::FindString(output, "status");
  const mcp::Json* next = output.Find("next_action");
  mcp::Json action = next != nullptr ? *next : mcp::Json();
  mcp::Json shaped = mcp::Json::EmptyObject();
  for (const jsonio::Member& member : output.members()) {
    // The value comes back below as `action`; copying it here too would give the answer both keys.
    if (member.key != "next_action") shaped.Set(member.key, member.value);
  }
  std::string_view status_text = status != nullptr ? std::string_view(*status) : std::string_view();
  // Needs the word ForHost put in: a "prepared" answer still saying "confirm_publish" gets no
  // fallback. This test must also come before `action` is moved into the result.
  if (status_text == "prepared" && action.is_string() && action.string_value() == kConfirmInDudoRazed) {
    shaped.Set("fallback_action", mcp::Str("await_dudorazed_manual_input"));
  }
  shaped.Set("action", std::move(action));
  shaped.Set("message", mcp::Str(DudoRazedMessageOf(output, MessageOf(status_text))));
  mcp::ToolResult result;
  result.content.push_back(mcp::Content::Text(WriteCanonicalJSON(shaped)));
  return result;
}

base::Status AddPublishTools(mcp::Server& server, std::shared_ptr<PublishCoordinator> coordinator, OptionalHost host) {
  // The extra parentheses keep the commas of the template arguments from splitting the macro's
  // argument. Each handler copies the shared pointer, so the coordinator lives as long as any
  // registered handler.
  RETURN_IF_ERROR((Add<PreparePublishInput, PreparePublishOutput>(
      server, "artifact_prepare_publish", host,
      [coordinator, host](const base::Context& ctx, mcp::ToolCall&, const PreparePublishInput& input)
          -> base::Result<HostToolReply<PreparePublishOutput>> {
        PreparePublishOutput out =
            ForHost(host, coordinator->Prepare(ctx, input.workspace_root, input.target, input.artifact_slug));
        // Braced initialisers run left to right, so the card is built from `out` before `out` is
        // moved; swapping the two would read a moved-from value.
        return HostToolReply<PreparePublishOutput>{PrepareCard(input, out), std::move(out)};
      })));
  RETURN_IF_ERROR((Add<PreparePublishFilesInput, PreparePublishFilesOutput>(
      server, "artifact_prepare_publish_files", host,
      [coordinator, host](const base::Context& ctx, mcp::ToolCall&, const PreparePublishFilesInput& input)
          -> base::Result<HostToolReply<PreparePublishFilesOutput>> {
        PreparePublishFilesOutput out = ForHost(host, coordinator->PrepareFiles(ctx, input));
        return HostToolReply<PreparePublishFilesOutput>{PrepareFilesCard(out), std::move(out)};
      })));
  RETURN_IF_ERROR((Add<CommitPublishInput, CommitPublishOutput>(
      server, "artifact_commit_publish", host,
      [coordinator](const base::Context& ctx, mcp::ToolCall&, const CommitPublishInput& input)
          -> base::Result<HostToolReply<CommitPublishOutput>> {
        // Taken before Commit runs, so that the card is built from the reference as it stood
        // before the commit could change the coordinator's state.
        PreparedReference reference = coordinator->Reference(input);
        CommitPublishOutput out = coordinator->Commit(ctx, input);
        return HostToolReply<CommitPublishOutput>{CommitCard(reference, input, out), std::move(out)};
      })));
  return Add<OpenInput, OpenOutput>(server, "artifact_open", host,
                                    [coordinator](const base::Context& ctx, mcp::ToolCall&, const OpenInput& input)
                                        -> base::Result<HostToolReply<OpenOutput>> {
                                      // Opening has no card on any host, hence the empty first
                                      // member.
                                      return HostToolReply<OpenOutput>{std::nullopt,
                                                                       coordinator->Open(ctx, input.artifact_slug)};
                                    });
}

}  // namespace mcpserver::publish
