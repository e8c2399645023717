// Device login and workspace authorization against the fake: the grant flows, the input rules
// (nothing sent), and tables of answers each operation must refuse.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "fixture.h"
#include "support/status.h"

namespace apiclient {
namespace {

using fakeservice::Fault;
using nlohmann::json;
using testing::FakeServiceTest;
using testing::kNilUUID;

// Kept as text beside the parsed form so a test can match the exact characters sent. It must stay
// above kDeviceID, because objects in one source file are initialized in the order they are
// written and the parse reads this string.
const std::string kDeviceText = "3b7e9a10-52cf-4d8e-a1f4-6c0d2e9b8a77";
const uuid::UUID kDeviceID = uuid::Parse(kDeviceText).value();
// The accepted form is 64 lower-case characters. Later tests show that 63 characters, or 64
// upper-case ones, are refused.
const std::string kFingerprint(64, 'a');

using DeviceLogin = FakeServiceTest;
using WorkspaceAuthorizationTest = FakeServiceTest;

// Walks one grant from start to finish: begin, a poll that finds no decision yet, approval on the
// fake, then the same poll again. The id and secret from the begin answer are reused for both
// polls, so a pending answer must not use up the grant.
TEST_F(DeviceLogin, BeginPollApproveGivesTheInstallation) {
  auto begin = anonymous().BeginDeviceAuthorization(ctx_, {kDeviceID, "Work laptop", "dudorazed"});
  ASSERT_OK(begin);
  EXPECT_EQ(begin->verification_url, fake_.origin() + "/activate/" + begin->public_id);
  EXPECT_EQ(begin->poll_interval, std::chrono::seconds(5));
  auto sent = fake_.Requests().back();
  // The body is compared as text, not as parsed JSON, so this also fixes the field order and the
  // absence of spaces. Reordering the fields in the client breaks this line even though the JSON
  // would mean the same.
  EXPECT_EQ(sent.body, R"({"device_id":")" + kDeviceText + R"(","device_name":"Work laptop","agent_type":"dudorazed"})");
  EXPECT_EQ(sent.Header("Accept"), "application/json");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  // A device that is still logging in has no credential yet, so the request must go out without
  // this header.
  EXPECT_FALSE(sent.HasHeader("Authorization"));

  auto pending = anonymous().PollDeviceAuthorization(ctx_, begin->public_id, begin->device_secret);
  ASSERT_FALSE(pending.ok());
  // Waiting for the user is reported as an error value, not as a success with empty fields.
  // Callers have to test for this error to tell "poll again" from a real failure.
  EXPECT_TRUE(pending.error().Is(kAuthorizationPending));

  auto approved = fake_.ApproveDevice(begin->public_id);
  auto installation = anonymous().PollDeviceAuthorization(ctx_, begin->public_id, begin->device_secret);
  ASSERT_OK(installation);
  EXPECT_EQ(installation->installation_id.String(), approved.installation_id);
  EXPECT_EQ(installation->user_id.String(), approved.user_id);
  EXPECT_EQ(installation->credential, approved.credential);
  EXPECT_EQ(fake_.Requests().back().body,
            R"({"public_id":")" + begin->public_id + R"(","device_secret":")" + begin->device_secret + R"("})");
}

TEST_F(DeviceLogin, RefusedCancelledAndExpiredGrantsAreAPIErrors) {
  auto begin = [&] { return anonymous().BeginDeviceAuthorization(ctx_, {kDeviceID, "pc", "codex"}).value(); };
  // Folds a poll result into one string such as "403 authorization_denied". API(r) is null when
  // the result is not an API error, and then the plain text is returned, so a failed expectation
  // still shows what happened.
  auto code_of_poll = [&](const DeviceAuthorization& grant) {
    auto r = anonymous().PollDeviceAuthorization(ctx_, grant.public_id, grant.device_secret);
    return API(r) ? std::to_string(API(r)->status_code) + " " + API(r)->code : Text(r);
  };
  auto denied = begin();
  fake_.DenyDevice(denied.public_id);
  EXPECT_EQ(code_of_poll(denied), "403 authorization_denied");

  auto cancelled = begin();
  EXPECT_TRUE(anonymous().CancelDeviceAuthorization(ctx_, cancelled.public_id, cancelled.device_secret).ok());
  EXPECT_EQ(code_of_poll(cancelled), "404 not_found");

  // The grant is made before the clock is moved, so it is the grant that ages. Setting the fake to
  // the present and adding an hour makes it expire without any real waiting.
  auto expired = begin();
  fake_.SetTime(std::chrono::system_clock::now());
  fake_.Advance(std::chrono::hours(1));
  EXPECT_EQ(code_of_poll(expired), "410 authorization_expired");
}

// Each row breaks a single rule and leaves the other fields good: nil id, leading space, trailing
// newline, trailing no-break space, empty name, agent type in the wrong case, and an agent type
// outside the accepted set. The no-break space matters because a check for ASCII blanks alone
// would let it through.
TEST_F(DeviceLogin, BadInputIsRefusedBeforeSending) {
  const BeginDeviceInput inputs[] = {
      {uuid::UUID(), "pc", "codex"}, {kDeviceID, " pc", "codex"},
      {kDeviceID, "pc\n", "codex"},   {kDeviceID, "pc\u00a0", "codex"}, {kDeviceID, "", "codex"},
      {kDeviceID, "pc", "Codex"},     {kDeviceID, "pc", "claude"},
  };
  for (const auto& input : inputs) {
    // All the rows give the same message, so the name and agent type are streamed to show which
    // row failed.
    EXPECT_EQ(Text(anonymous().BeginDeviceAuthorization(ctx_, input)), "invalid device authorization input")
        << input.device_name << "/" << input.agent_type;
  }
  EXPECT_EQ(Text(anonymous().PollDeviceAuthorization(ctx_, "", "s")), "invalid device authorization input");
  EXPECT_EQ(Text(anonymous().PollDeviceAuthorization(ctx_, "p", "")), "invalid device authorization input");
  EXPECT_EQ(Text(anonymous().CancelDeviceAuthorization(ctx_, "", "s")), "invalid device authorization input");
  // Checked once at the end, so it covers all the calls above. Adding a valid call to this test
  // would make it fail.
  EXPECT_TRUE(fake_.Requests().empty());
}

// A begin answer as the fake would send it, with `change` applied.
std::string BeginAnswer(const std::string& origin, const std::string& id, const char* secret_key,
                        const std::string& secret, const std::string& page,
                        const std::function<void(json&)>& change) {
  // The secret's key and the page are parameters because device and workspace answers differ in
  // just those two. The page carries both of its slashes, so "/activate/" and id "da_x" give
  // origin + "/activate/da_x".
  json answer = {{"public_id", id},
                 {secret_key, secret},
                 {"verification_url", origin + page + id},
                 {"expires_at", "2026-12-14T10:00:00.5+08:00"},
                 {"poll_interval_seconds", 5}};
  // Runs after the fields are filled in, so a case can overwrite one, change its type or erase it.
  change(answer);
  return answer.dump();
}

// The first row changes nothing and must pass, which shows that each later refusal comes from its
// own change. The oversized interval is 9,223,372,037 seconds, or 9,223,372,037,000,000,000 ns,
// just above the signed 64-bit limit of 9,223,372,036,854,775,807. The page address must match
// exactly: even a bare "?" or a trailing slash is refused, and so is "localhost" in place of
// 127.0.0.1.
TEST_F(DeviceLogin, BeginAnswersThatBreakTheRulesAreRefused) {
  const std::string id = "da_0123456789abcdefghijkl";
  const std::string o = fake_.origin();
  auto port = std::to_string(fake_.port());
  const std::pair<const char*, std::function<void(json&)>> cases[] = {
      {"accepted", [](json&) {}},
      {"interval 0", [](json& a) { a["poll_interval_seconds"] = 0; }},
      {"interval negative", [](json& a) { a["poll_interval_seconds"] = -5; }},
      {"interval as float", [](json& a) { a["poll_interval_seconds"] = 5.5; }},
      {"interval as text", [](json& a) { a["poll_interval_seconds"] = "5"; }},
      // Callers wait on the interval as a count of nanoseconds; this one has none.
      {"interval beyond a nanosecond count", [](json& a) { a["poll_interval_seconds"] = 9'223'372'037; }},
      {"empty public id", [](json& a) { a["public_id"] = ""; }},
      {"empty secret", [](json& a) { a["device_secret"] = ""; }},
      {"missing secret", [](json& a) { a.erase("device_secret"); }},
      {"expiry not RFC 3339", [](json& a) { a["expires_at"] = "2026-12-14 10:00:00"; }},
      {"other host", [&](json& a) { a["verification_url"] = "http://localhost:" + port + "/activate/" + id; }},
      {"other port", [&](json& a) { a["verification_url"] = "http://127.0.0.1:1/activate/" + id; }},
      {"other scheme", [&](json& a) { a["verification_url"] = "https://127.0.0.1:" + port + "/activate/" + id; }},
      {"query", [&](json& a) { a["verification_url"] = o + "/activate/" + id + "?x=1"; }},
      {"empty query", [&](json& a) { a["verification_url"] = o + "/activate/" + id + "?"; }},
      {"fragment", [&](json& a) { a["verification_url"] = o + "/activate/" + id + "#x"; }},
      {"user info", [&](json& a) { a["verification_url"] = "http://u@127.0.0.1:" + port + "/activate/" + id; }},
      {"other id", [&](json& a) { a["verification_url"] = o + "/activate/da_other"; }},
      {"trailing slash", [&](json& a) { a["verification_url"] = o + "/activate/" + id + "/"; }},
      {"other page", [&](json& a) { a["verification_url"] = o + "/authorize-workspace/" + id; }},
  };
  for (const auto& [name, change] : cases) {
    // The answer is injected anew before each call, so each call meets the answer built for its
    // own row.
    fake_.InjectFault("POST", "/api/device/authorizations",
                      Fault::Raw(201, BeginAnswer(o, id, "device_secret", "ds_secret", "/activate/", change)));
    auto begin = anonymous().BeginDeviceAuthorization(ctx_, {kDeviceID, "pc", "codex"});
    // The name is a C string, so it is wrapped in std::string to compare characters and not
    // pointers.
    EXPECT_EQ(Text(begin), std::string(name) == "accepted" ? "ok" : "invalid device authorization response") << name;
    if (begin.ok()) {
      // The offset +08:00 is 8 × 60 = 480 minutes. Together with the next line this shows that the
      // time keeps its own offset and its half second, and is not turned into UTC.
      EXPECT_EQ(begin->expires_at.offset_minutes(), 480);
      EXPECT_EQ(begin->expires_at.Format(), "2026-12-14T10:00:00.5+08:00");
    }
  }
  // The right body with the wrong success status is not a success.
  fake_.InjectFault("POST", "/api/device/authorizations",
                    Fault::Raw(200, BeginAnswer(o, id, "device_secret", "s", "/activate/", [](json&) {})));
  auto wrong_status = anonymous().BeginDeviceAuthorization(ctx_, {kDeviceID, "pc", "codex"});
  // An assertion, not an expectation, because the lines below dereference the pointer.
  ASSERT_NE(API(wrong_status), nullptr);
  EXPECT_EQ(API(wrong_status)->status_code, 200);
  // The body is a good begin answer and carries no error code, so the client falls back to this
  // one.
  EXPECT_EQ(API(wrong_status)->code, "unknown_error");
}

// Sets up its own service and client instead of the fixture, since the prefix has to be chosen
// before the service starts.
TEST(VerificationURL, BasePathPrefixIsPartOfTheRule) {
  // Answered by a scripted service under a path prefix: only /p/activate/<id> is accepted.
  fakeservice::Options options;
  options.path_prefix = "/p";
  fakeservice::FakeService fake(options);
  ASSERT_TRUE(fake.Start());
  // The origin leaves out the prefix, so it is added here to form the client's base address. The
  // page is then expected below that base, not directly below the origin.
  auto client = Client::New(fake.origin() + "/p", {testing::LoopbackTransport()}).value();
  const std::string id = "da_x";
  const std::pair<std::string, bool> cases[] = {{"/p/activate/" + id, true}, {"/activate/" + id, false}};
  for (const auto& [path, ok] : cases) {
    fake.InjectFault("POST", "/p/api/device/authorizations", Fault::Raw(201, json{{"public_id", id},
                                                                                 {"device_secret", "s"},
                                                                                 {"verification_url", fake.origin() + path},
                                                                                 {"expires_at", "2026-12-14T10:00:00Z"},
                                                                                 {"poll_interval_seconds", 5}}
                                                                                .dump()));
    auto begin = client.BeginDeviceAuthorization(base::Context::Background(), {kDeviceID, "pc", "codex"});
    // The message is read only when the call failed, because a successful result holds no error to
    // ask for.
    EXPECT_EQ(begin.ok(), ok) << path << ": " << (begin.ok() ? "" : begin.error().message());
  }
}

// Status and body must agree. A 202 counts as pending only with the exact status text and nothing
// after the JSON, a 200 needs two usable ids and a well-formed credential, and a 201 is an HTTP
// error even with a perfect body. Cutting the first letter turns "ic_" into "c_", which breaks the
// credential's prefix and its length.
TEST_F(DeviceLogin, PollAnswersThatBreakTheRulesAreRefused) {
  const std::string credential = "ic_" + std::string(43, 'Z');
  const std::string uuid = "a4f1c6de-2b3c-4d5e-8f90-123456789abc";
  struct Case {
    int status;
    std::string body;
    std::string expected;
  } cases[] = {
      {202, R"({"status":"authorization_pending"})", "authorization pending"},
      {202, R"({"status":"slow_down"})", "invalid authorization pending response"},
      {202, "", "invalid authorization pending response"},
      {202, R"({"status":"authorization_pending"} x)", "invalid authorization pending response"},
      {200, json{{"installation_id", uuid}, {"user_id", uuid}, {"credential", credential}}.dump(), "ok"},
      {200, json{{"installation_id", uuid}, {"user_id", uuid}, {"credential", credential.substr(1)}}.dump(),
       "invalid installation credential response"},
      {200, json{{"installation_id", uuid}, {"user_id", kNilUUID}, {"credential", credential}}.dump(),
       "invalid installation credential response"},
      {200, json{{"installation_id", "x"}, {"user_id", uuid}, {"credential", credential}}.dump(),
       "invalid installation credential response"},
      {200, json{{"user_id", uuid}, {"credential", credential}}.dump(), "invalid installation credential response"},
      {201, json{{"installation_id", uuid}, {"user_id", uuid}, {"credential", credential}}.dump(),
       "Voraveva API returned HTTP 201 (unknown_error)"},
      {400, R"({"error":{"code":"invalid_request"}})", "Voraveva API returned HTTP 400 (invalid_request)"},
  };
  for (const auto& c : cases) {
    fake_.InjectFault("POST", "/api/device/token", Fault::Raw(c.status, c.body));
    EXPECT_EQ(Text(anonymous().PollDeviceAuthorization(ctx_, "da_x", "ds_y")), c.expected) << c.status << " " << c.body;
  }
}

// Success is decided by the status alone: a 204 passes whatever text comes with it, while a 200
// with valid JSON does not.
TEST_F(DeviceLogin, CancelAcceptsAnyBodyWith204AndNothingElse) {
  fake_.InjectFault("POST", "/api/device/cancel", Fault::Raw(204, "ignored"));
  EXPECT_EQ(Text(anonymous().CancelDeviceAuthorization(ctx_, "da_x", "ds_y")), "ok");
  fake_.InjectFault("POST", "/api/device/cancel", Fault::Raw(200, "{}"));
  EXPECT_EQ(Text(anonymous().CancelDeviceAuthorization(ctx_, "da_x", "ds_y")), "Voraveva API returned HTTP 200 (unknown_error)");
}

TEST_F(WorkspaceAuthorizationTest, BeginPollApproveAuthorizesTheFingerprint) {
  // "ok" here means only that the question was answered. The answer itself, on the next line, is
  // false until the grant is approved.
  EXPECT_EQ(Text(client().WorkspaceAuthorized(ctx_, kFingerprint)), "ok");
  EXPECT_FALSE(client().WorkspaceAuthorized(ctx_, kFingerprint).value());
  auto sent = fake_.Requests().back();
  EXPECT_EQ(sent.query, "workspace_fingerprint=" + kFingerprint);
  EXPECT_EQ(sent.Header("Authorization"), "Bearer " + installation_.credential);

  auto begin = client().BeginWorkspaceAuthorization(ctx_, {"my project", kFingerprint});
  ASSERT_OK(begin);
  EXPECT_EQ(begin->verification_url, fake_.origin() + "/authorize-workspace/" + begin->public_id);
  EXPECT_EQ(fake_.Requests().back().body, R"({"workspace_label":"my project","workspace_fingerprint":")" + kFingerprint + R"("})");

  auto pending = client().PollWorkspaceAuthorization(ctx_, begin->public_id, begin->workspace_secret);
  // The order matters: error() is reached only once the result is known to have failed.
  EXPECT_TRUE(!pending.ok() && pending.error().Is(kAuthorizationPending));
  fake_.ApproveWorkspace(begin->public_id);
  EXPECT_EQ(Text(client().PollWorkspaceAuthorization(ctx_, begin->public_id, begin->workspace_secret)), "ok");
  // Repeats the question from the start of the test. Approving the grant has changed the answer
  // for its fingerprint to true.
  EXPECT_TRUE(client().WorkspaceAuthorized(ctx_, kFingerprint).value());

  // Cancelling needs a grant that is still open, and the first one is already approved, so a
  // second is begun with a different fingerprint.
  auto other = client().BeginWorkspaceAuthorization(ctx_, {"other", std::string(64, 'b')}).value();
  EXPECT_TRUE(client().CancelWorkspaceAuthorization(ctx_, other.public_id, other.workspace_secret).ok());
  fake_.DenyWorkspace(begin->public_id);
}

TEST_F(WorkspaceAuthorizationTest, BadInputIsRefusedBeforeSending) {
  const std::string upper(64, 'A');
  EXPECT_EQ(Text(client().WorkspaceAuthorized(ctx_, upper)), "invalid workspace authorization input");
  EXPECT_EQ(Text(client().WorkspaceAuthorized(ctx_, kFingerprint.substr(1))), "invalid workspace authorization input");
  // The fingerprint is good here, so what gets refused is the missing credential. It is reported
  // as bad input, without a trip to the service.
  EXPECT_EQ(Text(anonymous().WorkspaceAuthorized(ctx_, kFingerprint)), "invalid workspace authorization input");
  const BeginWorkspaceAuthorizationInput begins[] = {{"", kFingerprint}, {" x", kFingerprint}, {"x", upper}};
  for (const auto& input : begins) {
    EXPECT_EQ(Text(client().BeginWorkspaceAuthorization(ctx_, input)), "invalid workspace authorization input");
  }
  EXPECT_EQ(Text(anonymous().BeginWorkspaceAuthorization(ctx_, {"x", kFingerprint})), "invalid workspace authorization input");
  // Well-formed values: "wa_" plus 22 characters makes 25, and "ws_" plus 43 makes 46. Each pair
  // below spoils one half: an id of 24, a secret with another prefix, an id of 26, and a secret of
  // 47 ending in "=".
  const std::string id = "wa_" + std::string(22, 'a'), secret = "ws_" + std::string(43, 'b');
  const std::pair<std::string, std::string> grants[] = {
      {id.substr(1), secret}, {id, "ic_" + std::string(43, 'b')}, {id + "a", secret}, {id, secret + "="}};
  for (const auto& [public_id, s] : grants) {
    // Poll and cancel share the same input rule, so each pair is tried on both.
    EXPECT_EQ(Text(client().PollWorkspaceAuthorization(ctx_, public_id, s)), "invalid workspace authorization input");
    EXPECT_EQ(Text(client().CancelWorkspaceAuthorization(ctx_, public_id, s)), "invalid workspace authorization input");
  }
  EXPECT_TRUE(fake_.Requests().empty());
}

// An empty object means "not authorized", but a field of the wrong type or text after the JSON is
// an error, never a quiet false. For polls, "approved" is not the word accepted with 200, and
// "authorized" is not accepted with 202.
TEST_F(WorkspaceAuthorizationTest, AnswersThatBreakTheRulesAreRefused) {
  struct Case {
    const char* path;
    int status;
    std::string body;
    std::string expected;
  } cases[] = {
      {"/api/workspace-authorizations/current", 200, "{}", "false"},
      {"/api/workspace-authorizations/current", 200, R"({"authorized":"yes"})", "invalid workspace authorization response"},
      {"/api/workspace-authorizations/current", 200, R"({"authorized":true} [])", "invalid workspace authorization response"},
      {"/api/workspace-authorizations/current", 401, R"({"error":{"code":"unauthenticated"}})",
       "Voraveva API returned HTTP 401 (unauthenticated)"},
      {"/api/workspace-authorizations/token", 200, R"({"status":"approved"})", "invalid workspace authorization response"},
      {"/api/workspace-authorizations/token", 202, R"({"status":"authorized"})", "invalid authorization pending response"},
      {"/api/workspace-authorizations/token", 204, "", "Voraveva API returned HTTP 204 (unknown_error)"},
  };
  // These must be well formed. Otherwise the client would refuse them before sending, and the
  // injected answers would never be read.
  const std::string id = "wa_" + std::string(22, 'a'), secret = "ws_" + std::string(43, 'b');
  for (const auto& c : cases) {
    // The status question is a GET and the poll is a POST, so the method follows from the path.
    // The path is a C string, hence the std::string in the comparison.
    fake_.InjectFault(c.path == std::string("/api/workspace-authorizations/current") ? "GET" : "POST", c.path,
                      Fault::Raw(c.status, c.body));
    std::string got;
    if (c.path == std::string("/api/workspace-authorizations/current")) {
      auto r = client().WorkspaceAuthorized(ctx_, kFingerprint);
      // Text gives just "ok" for a success, which would hide the answer, so true and false are
      // spelled out to match the table.
      got = r.ok() ? (r.value() ? "true" : "false") : r.error().message();
    } else {
      got = Text(client().PollWorkspaceAuthorization(ctx_, id, secret));
    }
    EXPECT_EQ(got, c.expected) << c.path << " " << c.body;
  }

  const std::string o = fake_.origin();
  const std::pair<const char*, std::function<void(json&)>> begins[] = {
      {"public id too short", [](json& a) { a["public_id"] = "wa_short"; }},
      {"secret with other prefix", [](json& a) { a["workspace_secret"] = "ic_" + std::string(43, 'b'); }},
      {"device page", [&](json& a) { a["verification_url"] = o + "/activate/" + id; }},
      {"interval 0", [](json& a) { a["poll_interval_seconds"] = 0; }},
  };
  // Uses the same answer builder as the device test, with the workspace key and page. The "device
  // page" row shows that a link valid for device login is refused here, even with the right host
  // and id.
  for (const auto& [name, change] : begins) {
    fake_.InjectFault("POST", "/api/workspace-authorizations",
                      Fault::Raw(201, BeginAnswer(o, id, "workspace_secret", secret, "/authorize-workspace/", change)));
    EXPECT_EQ(Text(client().BeginWorkspaceAuthorization(ctx_, {"x", kFingerprint})), "invalid workspace authorization response")
        << name;
  }
}

}  // namespace
}  // namespace apiclient
