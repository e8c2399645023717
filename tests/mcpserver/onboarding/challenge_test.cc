// The shared onboarding helpers: challenge ids, elicitation ids, trusted URLs on cards, the card
// result, the final-answer cache, and the onboarding page as shipped.
#include <gtest/gtest.h>

#include "apiclient/errors.h"
#include "crypto/hash.h"
#include "mcpserver/app_page.h"
#include "mcpserver/app_resource.h"
#include "mcpserver/live_server.h"
#include "mcpserver/onboarding/challenge.h"
#include "mcpserver/onboarding/challenge_flow.h"
#include "mcpserver/onboarding/login.h"
#include "onboarding_harness.h"
#include "support/random_sources.h"

namespace mcpserver {
namespace {

using testing::Text;
using std::chrono::minutes;
using Time = std::chrono::system_clock::time_point;

// Two ids drawn in a row must differ, which catches a constant or a reused buffer. When the random
// source fails the result is an empty string, which ValidChallengeID rejects, so callers can treat
// empty as failure.
TEST(ChallengeID, FormAndValidation) {
  std::string id = NewChallengeID(crypto::SystemRandom());
  EXPECT_TRUE(ValidChallengeID(id)) << id;
  EXPECT_NE(id, NewChallengeID(crypto::SystemRandom()));
  support::FailingRandom failing;
  EXPECT_EQ(NewChallengeID(failing), "");

  // A valid id is "ch_" in lower case and exactly 22 characters from letters, digits, "-" and "_".
  // The two long mixed rows differ by one letter: a to k plus "-_" plus ten digits makes 23 and
  // fails, a to j makes 22 and passes. The row with a line break guards against a check that
  // ignores a trailing newline.
  const std::pair<std::string, bool> cases[] = {
      {"ch_AAAAAAAAAAAAAAAAAAAAAA", true},   {"ch_abcdefghijk-_0123456789", false},
      {"ch_abcdefghij-_0123456789", true},   {"ch_AAAAAAAAAAAAAAAAAAAAA", false},
      {"CH_AAAAAAAAAAAAAAAAAAAAAA", false},  {"ch_AAAAAAAAAAAAAAAAAAAAA=", false},
      {"ch_AAAAAAAAAAAAAAAAAAAAA+", false},  {"ch_AAAAAAAAAAAAAAAAAAAAAA\n", false},
      {"", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(ValidChallengeID(text), valid) << text;
}

TEST(ElicitationIDTest, KindAndSixteenHexDigitsOfTheDigest) {
  // The NUL is appended as a character because one inside a string literal would end the string
  // there. It separates the kind from the URL in the hashed input.
  std::string input = std::string("morvane-login") + '\0' + "https://svc.test/activate/da_1";
  std::string hex = crypto::Sha256Hex(input).substr(0, 16);
  EXPECT_EQ(ElicitationID("morvane-login", "https://svc.test/activate/da_1"), "morvane-login-" + hex);
  // "morvane-workbench-" is 18 characters long, so the substring is the digest part alone. Without
  // the cut the ids would differ by their prefix and the check would prove nothing.
  EXPECT_NE(ElicitationID("morvane-workbench", "https://svc.test/activate/da_1").substr(18), hex)
      << "the kind is part of the digest";
}

// The result is the origin alone: scheme in lower case, host, and port if given, with path, query
// and fragment dropped. A user part is refused even without a password, since it can make a link
// look as if it led to another host.
TEST(TrustedPresentationOriginTest, OnlyWebURLsWithAHostAndNoUser) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://svc.test/activate/x", "https://svc.test"},
      {"HTTP://svc.test:8443/a?b#c", "http://svc.test:8443"},
      {"https://user@svc.test/", nullptr},
      {"https://user:pw@svc.test/", nullptr},
      {"ftp://svc.test/", nullptr},
      {"javascript:alert(1)", nullptr},
      {"https:///path", nullptr},
      {"/relative", nullptr},
      {"", nullptr},
  };
  for (const auto& [url, origin] : cases) {
    // A null expectation means the URL must be refused. Both sides then turn into the same marker
    // text, so one comparison covers both outcomes.
    std::optional<std::string> got = TrustedPresentationOrigin(url);
    EXPECT_EQ(got.value_or("<untrusted>"), origin ? origin : "<untrusted>") << url;
  }
}

TEST(ChallengeCallToolResultTest, TrustedURLsAreShownAndOthersGiveTheSummary) {
  // With an acceptable URL the visible text is the title followed by the link, and the metadata
  // repeats the URL with its origin. The summary is not shown in that case.
  ChallengeCard card{"artifact_begin_login", "https://svc.test/activate/da_1", "第 1 步：设备登录", "摘要",
                     PresentationOwner::kCardFallback, "ch_AAAAAAAAAAAAAAAAAAAAAA"};
  EXPECT_EQ(Text(mcp::ToJson(ChallengeCallToolResult(card))),
            R"({"content":[{"type":"text","text":"第 1 步：设备登录：https://svc.test/activate/da_1"}],)"
            R"("_meta":{"ui":{"resourceUri":"ui://morvane/onboarding"},"morvane":{"toolName":"artifact_begin_login",)"
            R"("presentation_owner":"card_fallback","challenge_id":"ch_AAAAAAAAAAAAAAAAAAAAAA",)"
            R"("url":"https://svc.test/activate/da_1","origin":"https://svc.test"}}})");

  // Three changes in one go: the user part makes the URL unacceptable, so the text falls back to
  // the summary and both url and origin disappear; the empty challenge id is left out; the
  // undecided owner is still written, as an empty string.
  card.url = "https://user@svc.test/activate/da_1";
  card.challenge_id.clear();
  card.owner = PresentationOwner::kUndecided;
  EXPECT_EQ(Text(mcp::ToJson(ChallengeCallToolResult(card))),
            R"({"content":[{"type":"text","text":"摘要"}],)"
            R"("_meta":{"ui":{"resourceUri":"ui://morvane/onboarding"},"morvane":{"toolName":"artifact_begin_login",)"
            R"("presentation_owner":""}}})");
}

// Only the status is set, so each text must come from the status alone. Completion also announces
// the second, separate authorization, so that the user does not take the login for the whole
// setup.
TEST(LoginCardResultTest, SummaryByStatus) {
  const std::pair<const char*, const char*> cases[] = {
      {"authenticated", "第 1 步：设备登录已完成。下一步还有一次不同的授权：第 2 步：授权当前项目。"},
      {"challenge_stale", "这张登录卡片已过期。需要时请重新开始第 1 步：设备登录。"},
      {"authorization_denied", "你已拒绝第 1 步：设备登录。"},
      {"authorization_pending", "第 1 步：设备登录尚未完成。"},
  };
  for (const auto& [status, summary] : cases) {
    BeginLoginOutput output;
    output.status = status;
    EXPECT_EQ(LoginCardResult(output).content.at(0).text, summary) << status;
  }
}

TEST(BoundedAuthorizationDeadlineTest, EarlierOfWindowAndExpiry) {
  // The epoch will do as the current time, because the function works only from the times it is
  // given. A 20 second window beats a 10 minute expiry, and a 5 second expiry beats the same
  // window.
  Time now{};
  EXPECT_EQ(BoundedAuthorizationDeadline(now, now + minutes(10), std::chrono::seconds(20)), now + std::chrono::seconds(20));
  EXPECT_EQ(BoundedAuthorizationDeadline(now, now + std::chrono::seconds(5), std::chrono::seconds(20)),
            now + std::chrono::seconds(5));
}

// Polls at 0, 5, 10, ... seconds while the service has no decision or cannot be reached, waiting
// again as long as the window (or the expiry) has not ended, until the context ends or an answer
// comes: the wait is not shortened, so the last poll comes at or after the window's end.
TEST(PollWithinWindowTest, AsksAgainOnlyWhileUndecidedAndWithinTheWindow) {
  // One scripted service: the answers are given in order, and the number of polls shows when the
  // loop gave up.
  struct Case {
    const char* name;
    std::vector<base::Status> answers;  // the last one repeats
    std::chrono::seconds expiry;
    bool cancelled;
    int polls;
    bool ran_out;  // the last result still says "ask again"
  };
  // Pending and unreachable are the two results that lead to another poll; any other error, like
  // the refusal below, ends the loop at once.
  const base::Status pending = apiclient::kAuthorizationPending;
  const base::Status unreachable = apiclient::kRequestFailed;
  const base::Status refused = base::Error::New("refused");
  // With 5 seconds between polls, an expiry of 7 seconds gives polls at 0, 5 and 10: at 5 the time
  // is not yet up, so a full wait follows. An expiry of exactly 10 gives the same three. An expiry
  // already past, or a cancelled call, still gets its first poll.
  const Case cases[] = {
      {"answer on the third poll", {pending, unreachable, base::Ok()}, minutes(10), false, 3, false},
      {"a refusal ends at once", {refused}, minutes(10), false, 1, false},
      {"undecided until the window ends", {pending}, minutes(10), false, 5, true},
      {"the expiry comes before the window", {unreachable}, std::chrono::seconds(7), false, 3, true},
      {"the expiry at a poll", {pending}, std::chrono::seconds(10), false, 3, true},
      {"an expired authorization is still polled once", {pending}, std::chrono::seconds(-1), false, 1, true},
      {"an ended call polls once", {pending}, minutes(10), true, 1, true},
  };
  for (const Case& c : cases) {
    testing::SteppingClock clock;
    base::Context ctx = base::Context::Background().WithCancel();
    if (c.cancelled) ctx.Cancel();
    std::size_t polls = 0;
    std::size_t cut_off_at_once = 0;
    base::Status last = PollWithinWindow(clock, ctx, clock.Now() + c.expiry, std::chrono::seconds(5), [&](const base::Context& poll) {
      // Counts polls whose context had already ended when they began, leaving out the case where
      // the caller's own context was cancelled, since there that is expected.
      cut_off_at_once += poll.Done() && !ctx.Done();
      // The index stops at the last answer, which therefore repeats, while the poll count goes on
      // rising.
      return c.answers[std::min(polls++, c.answers.size() - 1)];
    });
    EXPECT_EQ(polls, static_cast<std::size_t>(c.polls)) << c.name;
    // A poll begun at or after the window's end still has time to be answered.
    EXPECT_EQ(cut_off_at_once, 0u) << c.name;
    // The ok() test comes first because error() is meant only for a failed status.
    EXPECT_EQ(!last.ok() && PollAgain(last.error()), c.ran_out) << c.name;
  }
}

// A service that does not answer cannot hold the call past its window: the poll is cut off at the
// window's end and counts as a request that got no answer.
TEST(PollWithinWindowTest, ASlowAnswerIsCutOffAtTheWindowsEnd) {
  testing::SteppingClock clock;
  // The first wait brings the clock to 100 ms before the window ends.
  clock.OnWait([&clock](int) { clock.Advance(kAuthorizationPollWindow - std::chrono::seconds(5) - std::chrono::milliseconds(100)); });
  // A distinct error, so that a poll that was never cut off cannot pass for the expected result.
  const base::Status not_cut_off = base::Error::New("the poll was not cut off");
  int polls = 0;
  base::Status last = PollWithinWindow(clock, base::Context::Background(), clock.Now() + minutes(10), std::chrono::seconds(5),
                                       [&](const base::Context& poll) -> base::Status {
                                         // The first poll must answer "pending", or there would be
                                         // no wait to move the clock and no second poll.
                                         if (++polls == 1) return apiclient::kAuthorizationPending;
                                         // A bound against hanging, not a timing.
                                         return poll.WaitFor(std::chrono::seconds(30)) ? base::Status(*poll.Err()) : not_cut_off;
                                       });
  EXPECT_EQ(polls, 2);
  ASSERT_FALSE(last.ok());
  // The poll hands back its context's own error, yet the caller sees a failed request, which is a
  // result PollAgain treats as worth another try.
  EXPECT_TRUE(last.error().Is(apiclient::kRequestFailed)) << last.error().message();
}

// Pads the number to the 22 characters a valid id needs: Id(7) is "ch_", 21 times "A" and "7". The
// form matters because the cache does not keep malformed ids.
std::string Id(int n) {
  std::string suffix = std::to_string(n);
  return "ch_" + std::string(22 - suffix.size(), 'A') + suffix;
}

// The cache holds up to eight entries per kind and drops the one put in earliest. Time comes in
// through the Lookup argument, so no clock is needed here.
TEST(TerminalChallengeCacheTest, EvictionPerKindReplacementAndExpiry) {
  TerminalChallengeCache<int> cache;
  Time now{};
  Time later = now + minutes(10);
  cache.Put("workspace", Id(100), later, 100);
  for (int n = 1; n <= 9; ++n) cache.Put("login", Id(n), later, n);
  EXPECT_FALSE(cache.Lookup("login", Id(1), now)) << "the ninth of a kind evicts the earliest";
  EXPECT_EQ(cache.Lookup("login", Id(2), now), 2);
  EXPECT_EQ(cache.Lookup("workspace", Id(100), now), 100) << "other kinds are neither counted nor removed";
  // The id is present under "login", so this shows that the kind is part of the key.
  EXPECT_FALSE(cache.Lookup("workspace", Id(2), now));

  // Replacing moves the entry to the end, so it outlives its old neighbours.
  cache.Put("login", Id(2), later, 20);
  // After the replacement the login entries run 3 to 9 and then 2, which is eight. Adding 10
  // pushes out 3, where without the move it would have pushed out 2.
  cache.Put("login", Id(10), later, 10);
  EXPECT_EQ(cache.Lookup("login", Id(2), now), 20);
  EXPECT_FALSE(cache.Lookup("login", Id(3), now));

  // A malformed id or an empty kind is dropped without an error. That the entry for 4, now the
  // earliest login, is still found below shows that the rejected put evicted nothing.
  cache.Put("login", "ch_bad", later, 1);
  cache.Put("", Id(11), later, 1);
  EXPECT_FALSE(cache.Lookup("login", "ch_bad", now));
  EXPECT_FALSE(cache.Lookup("", Id(11), now));

  // One microsecond before the expiry the entry still answers, so its life ends exactly at the
  // expiry and not earlier.
  EXPECT_EQ(cache.Lookup("login", Id(4), later - std::chrono::nanoseconds(1000)), 4);
  EXPECT_FALSE(cache.Lookup("login", Id(4), later)) << "an entry whose expiry equals the lookup time is gone";
}

TEST(OnboardingApp, PageGuardsAndTexts) {
  std::string_view page = OnboardingAppHtml();
  EXPECT_EQ(page, testing::BuiltPage("src/mcpserver/onboarding/onboarding_app.html")) << "the source with the host bridge";
  testing::ExpectPageGuards(page);
  // These strings are matched literally, quotes included. Changing one of the texts or constants
  // in the page means changing it here too.
  for (std::string_view needed : {"'2026-01-26'", "'morvane-onboarding'", "'1.0.0'", "宿主没有响应", "正在准备操作...",
                                  "我已完成，检查结果", "操作失败，请重试", "ui/open-link", "TIMEOUT_CHECK = 30000"}) {
    EXPECT_NE(page.find(needed), std::string_view::npos) << needed;
  }
}

TEST(OnboardingApp, ResourceAndItsReads) {
  // The three empty domain lists are part of the contract: the page declares no outside host to
  // connect to, load from or frame.
  EXPECT_EQ(Text(mcp::ToJson(OnboardingAppResource())),
            R"({"uri":"ui://morvane/onboarding","name":"morvane-onboarding","title":"Morvane",)"
            R"("description":"Morvane 登录、项目授权和工作台操作卡片","mimeType":"text/html;profile=mcp-app",)"
            R"("_meta":{"ui":{"csp":{"connectDomains":[],"resourceDomains":[],"frameDomains":[]}}}})");
  mcp::Server server({"morvane", "test"});
  ASSERT_TRUE(AddOnboardingAppResource(server).ok());
  support::LiveServer live(server);
  live.Initialize();
  jsonio::Value first = live.Request("1", "resources/read", R"({"uri":"ui://morvane/onboarding"})");
  jsonio::Value second = live.Request("2", "resources/read", R"({"uri":"ui://morvane/onboarding"})");
  // A reference into the first answer, so that answer has to stay alive and unchanged while the
  // checks use it.
  const jsonio::Value& contents = first.Find("result")->Find("contents")->array().at(0);
  EXPECT_EQ(contents.Find("text")->string_value(), OnboardingAppHtml());
  EXPECT_EQ(contents.Find("mimeType")->string_value(), kAppMimeType);
  EXPECT_EQ(Text(*contents.Find("_meta")),
            R"({"ui":{"csp":{"connectDomains":[],"resourceDomains":[],"frameDomains":[]}}})");
  // Reading twice must give the same result, so nothing in the page may vary from one read to the
  // next.
  EXPECT_EQ(Text(*first.Find("result")), Text(*second.Find("result")));

  // Calls the read handler directly, without the server's own lookup by URI in front, to show that
  // the handler itself refuses a URI other than its own.
  base::Result<mcp::ResourceContents> other = ReadOnboardingApp(base::Context::Background(), "ui://morvane/other");
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(other.error().Is(mcp::kResourceNotFound));
}

}  // namespace
}  // namespace mcpserver
