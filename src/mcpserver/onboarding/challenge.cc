/*
 * Turns the state of an onboarding challenge into what a client sees, and supplies the small
 * timing and id helpers its flow runs on. ChallengeFlow takes its ids and pending actions from
 * here, and PollWithinWindow takes its deadline, per-poll context and waits. A URL reaches the
 * person either through PresentURL, which asks the client directly, or through the card result,
 * whose metadata points at the onboarding app resource registered at the end. The functions keep
 * no state of their own, so they take no lock.
 */
#include "mcpserver/onboarding/challenge.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "apiclient/errors.h"
#include "crypto/hash.h"
#include "embedded/onboarding_app.h"
#include "encoding/base64.h"
#include "encoding/hex.h"
#include "localsync/journal_validators.h"
#include "mcpserver/app_resource.h"
#include "url/url.h"

namespace mcpserver {
namespace {

// PresentationOwnerText reads this table, and an owner without a row comes out as "", the same
// text as kUndecided, so a new enumerator needs a row here.
constexpr std::array<std::pair<PresentationOwner, std::string_view>, 5> kOwnerTexts{{
    {PresentationOwner::kUndecided, ""},
    {PresentationOwner::kDudoRazedBrowser, "dudorazed_browser"},
    {PresentationOwner::kElicitationOwned, "elicitation_owned"},
    {PresentationOwner::kCardFallback, "card_fallback"},
    {PresentationOwner::kTerminal, "terminal"},
}};

constexpr std::array<std::pair<mcp::ElicitAction, std::string_view>, 3> kActionTexts{{
    {mcp::ElicitAction::kAccept, "accept"},
    {mcp::ElicitAction::kDecline, "decline"},
    {mcp::ElicitAction::kCancel, "cancel"},
}};

// Listing and reading both build the page here, so the listed URI and the one the read handler
// accepts cannot drift apart.
AppPage OnboardingPage() {
  return AppPage{kOnboardingAppUri, "morvane-onboarding", "Morvane", "Morvane 登录、项目授权和工作台操作卡片",
                 OnboardingAppHtml(), true};
}

}  // namespace

std::string_view PendingNextAction(PresentationOwner owner, int dudorazed_polls) {
  if (owner == PresentationOwner::kCardFallback) return "continue_in_card";
  // The flow raises the count before it hands out a poll ticket. With a budget of 3, the third
  // poll already runs at count 3, so its own pending answer asks for confirmation, while counts 1
  // and 2 still say to wait.
  if (owner == PresentationOwner::kDudoRazedBrowser && dudorazed_polls >= kDudoRazedPollBudget) {
    return "await_dudorazed_browser_confirmation";
  }
  return "wait_for_browser_confirmation";
}

// The first matching row wins. The result is a view of the table's or the fallback's text, so that
// text must outlive it.
std::string_view LookupWord(std::span<const WordRow> table, std::string_view from, std::string_view otherwise) {
  for (const WordRow& row : table) {
    if (row.from == from) return row.to;
  }
  return otherwise;
}

std::string_view StableAuthorizationError(const base::Error& error, std::span<const WordRow> codes) {
  const apiclient::APIError* api = error.As<apiclient::APIError>();
  return api == nullptr ? "server_unavailable" : LookupWord(codes, api->code, "server_unavailable");
}

std::string NewChallengeID(crypto::RandomSource& random) {
  base::Result<encoding::Bytes> bytes = crypto::RandomBytes(random, 16);
  // An empty id fails ValidChallengeID, so the terminal cache stores nothing under it and Replay
  // answers stale.
  if (!bytes.ok()) return "";
  return "ch_" + encoding::Base64Encode(*bytes, encoding::Base64Variant::kURLSafeUnpadded);
}

// 16 bytes are 128 bits; at 6 bits a character, unpadded base64 needs 22 characters, the length
// checked here.
bool ValidChallengeID(std::string_view id) { return localsync::ValidPrefixedID(id, "ch_", 22); }

std::string_view PresentationOwnerText(PresentationOwner owner) {
  for (const auto& [value, text] : kOwnerTexts) {
    if (value == owner) return text;
  }
  return "";
}

void AuthorizationProgress::Report(std::string_view message, int step) const {
  if (call_ != nullptr) call_->NotifyProgress(step, 3, message);
}

bool WaitForAuthorizationPoll(const base::Clock& clock, const base::Context& ctx, std::chrono::nanoseconds delay) {
  if (ctx.Done()) return false;
  return clock.Sleep(ctx, delay);
}

base::Context PollContext(const base::Clock& clock, const base::Context& ctx, std::chrono::system_clock::time_point until) {
  // The time left is measured on `clock`, then applied as a timeout. An `until` already 5 s past
  // gives zero, not -5 s.
  auto left = std::max(until - clock.Now(), std::chrono::system_clock::duration::zero());
  return ctx.WithTimeout(std::chrono::duration_cast<base::Context::Clock::duration>(left));
}

base::Error PollCutOff() { return apiclient::kRequestFailed; }

std::chrono::system_clock::time_point BoundedAuthorizationDeadline(std::chrono::system_clock::time_point now,
                                                                   std::chrono::system_clock::time_point expiry,
                                                                   std::chrono::nanoseconds window) {
  // With a 20 s window and an expiry 5 s away, the result is 5 s away. An expiry already past is
  // returned as it is, which stops PollWithinWindow after its first poll.
  auto bounded = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(window);
  return std::min(bounded, expiry);
}

std::string ElicitationID(std::string_view kind, std::string_view url) {
  std::string input(kind);
  // The zero byte keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would
  // hash alike.
  input.push_back('\0');
  input.append(url);
  crypto::Sha256Digest digest = crypto::Sha256(input);
  return std::string(kind) + "-" + encoding::HexEncode(encoding::ByteView(std::span(digest.data(), 8)));
}

UrlPresentation PresentURL(const base::Context& ctx, mcp::ToolCall* call, std::string_view url, std::string_view kind,
                           std::string_view message) {
  if (call == nullptr || url.empty() || !call->CanElicitUrl()) return {};
  mcp::UrlElicitation request{ElicitationID(kind, url), std::string(url), std::string(message)};
  base::Result<mcp::ElicitAction> answer = call->ElicitUrl(ctx, request);
  // A failed request looks the same as a client without elicitation, whereas a decline is a
  // supported answer that accepted() still turns down.
  if (!answer.ok()) return {};
  for (const auto& [value, text] : kActionTexts) {
    if (value == *answer) return UrlPresentation{true, std::string(text)};
  }
  return {};
}

std::optional<std::string> TrustedPresentationOrigin(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  base::Result<url::URL> parsed = url::Parse(raw);
  if (!parsed.ok()) return std::nullopt;
  if ((parsed->scheme != "https" && parsed->scheme != "http") || parsed->host.empty() || parsed->user) {
    return std::nullopt;
  }
  return parsed->scheme + "://" + parsed->host;
}

mcp::ToolResult ChallengeCallToolResult(const ChallengeCard& card) {
  mcp::Json morvane = mcp::MakeObject({{"toolName", mcp::Str(card.tool_name)},
                                       {"presentation_owner", mcp::Str(PresentationOwnerText(card.owner))}});
  if (!card.challenge_id.empty()) morvane.Set("challenge_id", mcp::Str(card.challenge_id));
  std::string text = card.summary;
  // One check governs both the metadata and the link text, so a URL that fails it appears in
  // neither.
  if (std::optional<std::string> origin = TrustedPresentationOrigin(card.url)) {
    morvane.Set("url", mcp::Str(card.url));
    morvane.Set("origin", mcp::Str(*origin));
    text = card.title + "：" + card.url;
  }
  mcp::ToolResult result;
  result.content.push_back(mcp::Content::Text(std::move(text)));
  result.meta = mcp::MakeObject(
      {{"ui", mcp::MakeObject({{"resourceUri", mcp::Str(kOnboardingAppUri)}})}, {"morvane", std::move(morvane)}});
  return result;
}

std::string_view OnboardingAppHtml() { return embedded::kOnboardingApp; }

mcp::Resource OnboardingAppResource() { return AppPageResource(OnboardingPage()); }

base::Result<mcp::ResourceContents> ReadOnboardingApp(const base::Context& /*ctx*/, const std::string& uri) {
  return ReadAppPage(OnboardingPage(), uri);
}

base::Status AddOnboardingAppResource(mcp::Server& server) {
  return server.AddResource(OnboardingAppResource(), ReadOnboardingApp);
}

}  // namespace mcpserver
