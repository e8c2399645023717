// What the onboarding tools (device login, workspace authorization, workbench link) share to send
// a person to a page of the service: local challenge ids, who presents the page (the
// presentation owner), URL elicitation, the onboarding card result, the bounded polling helpers
// with their progress reports (the challenge itself is challenge_flow.h), and the onboarding
// app: one self-contained HTML page
// (onboarding_app.html, compiled into the program) that shows the device login, workspace
// authorization and workbench cards, opens their page through the host and lets a person check
// the result of a challenge the card owns.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apiclient/errors.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "crypto/random.h"
#include "mcp/protocol.h"
#include "mcp/server.h"

namespace mcpserver {

// The longest one tool call polls the service, and the longest it then waits for the daemon.
inline constexpr std::chrono::seconds kAuthorizationPollWindow{20};
inline constexpr std::chrono::seconds kAuthorizationDaemonWait{8};
// How long a final answer can be replayed after its authorization expired.
inline constexpr std::chrono::minutes kTerminalChallengeGrace{10};
// Poll windows the DudoRazed browser flow makes on its own before it asks the person.
inline constexpr int kDudoRazedPollBudget = 3;

// Time and randomness of an onboarding coordinator; both must outlive it.
struct OnboardingEnvironment {
  const base::Clock* clock = &base::SystemClock();
  crypto::RandomSource* random = &crypto::SystemRandom();
};

// "ch_" and the unpadded base64url text of 16 random bytes; empty when the source fails (the
// flow then goes on without a card replay).
std::string NewChallengeID(crypto::RandomSource& random);
// ^ch_[A-Za-z0-9_-]{22}$
bool ValidChallengeID(std::string_view id);

// Who shows the verification URL to the person.
enum class PresentationOwner {
  kUndecided,         // a new authorization, decided by the same call
  kDudoRazedBrowser,  // the DudoRazed agent opens it in its own browser
  kElicitationOwned,  // the MCP client accepted the URL elicitation
  kCardFallback,      // the onboarding card shows open and check buttons
  kTerminal,          // on answers only: the flow has ended
};
// "", "dudorazed_browser", "elicitation_owned", "card_fallback", "terminal".
std::string_view PresentationOwnerText(PresentationOwner owner);

// The next action of an authorization that is still pending, by who presents it and how many
// poll windows DudoRazed's browser flow has used: "continue_in_card",
// "await_dudorazed_browser_confirmation" once that flow's budget is spent, else
// "wait_for_browser_confirmation".
std::string_view PendingNextAction(PresentationOwner owner, int dudorazed_polls);

// One row of a table from a word (a status, a code of the service) to the text it stands for.
struct WordRow {
  std::string_view from;
  std::string_view to;
};
// The `to` of the row for `from`; `otherwise` when no row has it.
std::string_view LookupWord(std::span<const WordRow> table, std::string_view from, std::string_view otherwise);

// The stable status of a finished authorization: the service's error code through `codes`, and
// "server_unavailable" for any other code or any failure that is not the service's answer.
std::string_view StableAuthorizationError(const base::Error& error, std::span<const WordRow> codes);

// Progress of one authorization call: notifications with a total of 3, sent only when the
// request carried a progress token (the call sends nothing otherwise).
class AuthorizationProgress {
 public:
  explicit AuthorizationProgress(mcp::ToolCall* call) : call_(call) {}
  void Report(std::string_view message, int step) const;

 private:
  mcp::ToolCall* call_;
};

// Waits `delay` on `clock`; false when `ctx` ended first.
bool WaitForAuthorizationPoll(const base::Clock& clock, const base::Context& ctx, std::chrono::nanoseconds delay);

// The earlier of now + window and the expiry.
std::chrono::system_clock::time_point BoundedAuthorizationDeadline(std::chrono::system_clock::time_point now,
                                                                   std::chrono::system_clock::time_point expiry,
                                                                   std::chrono::nanoseconds window);

// Whether a failed poll means "ask again" is the client's rule.
using apiclient::PollAgain;

// A poll's own context: `ctx`, cut off when `clock` reaches `until`.
base::Context PollContext(const base::Clock& clock, const base::Context& ctx, std::chrono::system_clock::time_point until);
// What a poll answers that its own context cut off while the call went on: a request that got no
// answer, which PollAgain treats as one that did not reach the service.
base::Error PollCutOff();

// Polls an authorization within one call: while PollAgain holds and the window
// (kAuthorizationPollWindow, or the expiry when that is earlier) has not ended, waits `interval`
// and asks again, until `ctx` ends. The wait is not shortened to the window's end, so the last
// poll may begin after it; the first poll is made even when the expiry has passed. A poll begun
// within the window is cut off at the window's end, one begun after it one interval later (at
// most one window), so one slow answer of the service cannot hold the call longer; a poll cut off
// ends the window. `poll` is given the context to poll with. Answers the last poll's result, so a
// result that still says "ask again" means the call's wait ran out.
template <class Poll>
auto PollWithinWindow(const base::Clock& clock, const base::Context& ctx, std::chrono::system_clock::time_point expiry,
                      std::chrono::nanoseconds interval, const Poll& poll) {
  using Duration = std::chrono::system_clock::duration;
  const auto start = clock.Now();
  const auto window_end = start + std::chrono::duration_cast<Duration>(kAuthorizationPollWindow);
  const auto deadline = BoundedAuthorizationDeadline(start, expiry, kAuthorizationPollWindow);
  const auto late_allowance = std::chrono::duration_cast<Duration>(
      std::min<std::chrono::nanoseconds>(interval, kAuthorizationPollWindow));
  bool cut_off = false;
  auto poll_once = [&] {
    const auto began = clock.Now();
    base::Context bounded = PollContext(clock, ctx, began < window_end ? window_end : began + late_allowance);
    auto polled = poll(bounded);
    cut_off = !polled.ok() && bounded.Done() && !ctx.Done();
    if (cut_off) polled = PollCutOff();
    return polled;
  };
  auto polled = poll_once();
  while (!cut_off && !polled.ok() && PollAgain(polled.error()) && clock.Now() < deadline &&
         WaitForAuthorizationPoll(clock, ctx, interval)) {
    polled = poll_once();
  }
  return polled;
}

// The outcome of one URL elicitation: whether the client answered, and its action.
struct UrlPresentation {
  bool supported = false;
  std::string action;  // "accept", "decline" or "cancel"
  bool accepted() const { return supported && action == "accept"; }
};

// The kind, "-", and the first 8 bytes of SHA-256(kind, a zero byte, url) in lower-case hex.
std::string ElicitationID(std::string_view kind, std::string_view url);

// Asks the client to offer `url` to the person and waits for the answer while `ctx` lives. Not
// supported without a call, with an empty URL, or when the client did not declare URL
// elicitation or failed to answer. Callers run it outside their own lock.
UrlPresentation PresentURL(const base::Context& ctx, mcp::ToolCall* call, std::string_view url, std::string_view kind,
                           std::string_view message);

// The origin ("scheme://host[:port]") of an http or https URL with a host and without user
// information; nothing for any other text.
std::optional<std::string> TrustedPresentationOrigin(std::string_view url);

// What an onboarding tool hands to the card result.
struct ChallengeCard {
  std::string tool_name;
  std::string url;
  std::string title;
  std::string summary;
  PresentationOwner owner = PresentationOwner::kUndecided;
  std::string challenge_id;
};

// The onboarding card result: `_meta` "ui" (the onboarding app) and "morvane" (toolName,
// presentation_owner, challenge_id when set, url and origin when the URL is trusted), and one
// text: title + "：" + URL when the URL is trusted, else the summary.
mcp::ToolResult ChallengeCallToolResult(const ChallengeCard& card);

// The onboarding app page, as shipped.
std::string_view OnboardingAppHtml();

// The onboarding app resource as listed.
mcp::Resource OnboardingAppResource();

// The read handler: the page for exactly `ui://morvane/onboarding`; any other URI fails with
// mcp::kResourceNotFound.
base::Result<mcp::ResourceContents> ReadOnboardingApp(const base::Context& ctx, const std::string& uri);

base::Status AddOnboardingAppResource(mcp::Server& server);

}  // namespace mcpserver
