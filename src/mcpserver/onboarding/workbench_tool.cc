/*
 * Registers the workbench tool and adapts its decision to the host. On each call the handler
 * resolves the runtime state, lets OpenWorkbench choose the outcome and lends it a callback that
 * presents the link by URL elicitation. The card of the answer, if there is one, becomes a tool
 * result that is returned beside the structured output.
 */
#include "mcpserver/onboarding/workbench_tool.h"

#include <optional>
#include <string>
#include <string_view>

#include "mcpserver/onboarding/workbench.h"
#include "mcpserver/onboarding/challenge.h"
#include "mcpserver/host_tool.h"
#include "mcpserver/tool_catalog.h"
#include "serverurl/serverurl.h"

namespace mcpserver {
namespace {

// The workbench names its card's owner by its wire text.
PresentationOwner OwnerOf(std::string_view owner) {
  for (PresentationOwner known : {PresentationOwner::kElicitationOwned, PresentationOwner::kCardFallback,
                                  PresentationOwner::kDudoRazedBrowser}) {
    if (PresentationOwnerText(known) == owner) return known;
  }
  // Reached for "terminal" and for unknown texts alike.
  return PresentationOwner::kTerminal;
}

std::optional<mcp::ToolResult> CardResult(const std::optional<WorkbenchCard>& card) {
  if (!card.has_value()) return std::nullopt;
  // The challenge id is left at its default, since the workbench has no challenge to check.
  ChallengeCard challenge;
  challenge.tool_name = std::string(kOpenWorkbenchToolName);
  challenge.url = card->url;
  challenge.title = card->title;
  challenge.summary = card->summary;
  challenge.owner = OwnerOf(card->owner);
  return ChallengeCallToolResult(challenge);
}

}  // namespace

base::Status AddOpenWorkbenchTool(mcp::Server& server, const Config& config,
                                  std::shared_ptr<const TaskNavigationAuthority> authority) {
  // Without a canonical HTTPS origin there is no link to offer, so registration ends early with
  // Ok.
  if (!serverurl::ParseHTTPSOrigin(config.app_origin).ok()) return base::Ok();
  std::optional<ToolDefinition> definition = ToolDefinitionFor(*FindToolRow(kOpenWorkbenchToolName), config.host);
  if (!definition.has_value()) return base::Ok();
  return AddHostTool<OpenWorkbenchInput, OpenWorkbenchOutput>(
      server, *definition, config.host,
      [config, authority](const base::Context& ctx, mcp::ToolCall& call, const OpenWorkbenchInput& input)
          -> base::Result<HostToolReply<OpenWorkbenchOutput>> {
        RuntimeState state = config.resolve_state ? config.resolve_state(ctx) : DefaultRuntimeState(config);
        // Yields true only for an accepted presentation; otherwise OpenWorkbench falls back to the
        // clickable card.
        WorkbenchPresenter present = [&ctx, &call](const std::string& url) {
          return PresentURL(ctx, &call, url, kWorkbenchElicitationKind, kWorkbenchElicitationMessage).accepted();
        };
        OpenWorkbenchAnswer answer =
            OpenWorkbench(state, config.host, config.app_origin, input, authority.get(), present);
        return HostToolReply<OpenWorkbenchOutput>{CardResult(answer.card), std::move(answer.output)};
      });
}

}  // namespace mcpserver
