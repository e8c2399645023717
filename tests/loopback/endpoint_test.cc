// The launch endpoint over a real loopback socket, written to byte for byte: the preflight and the
// launch as a browser sends them, every refusal the one 403, single use of a token, the answers
// of the resolver and the launcher, and a Close that leaves no request behind.
#include "loopback/loopback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "encoding/base64.h"
#include "fakeservice/launch_token.h"
#include "loopback/raw_client.h"
#include "support/status.h"
#include "support/stepping_clock.h"

namespace loopback {
namespace {

using loopback_test::Exchange;
using loopback_test::Head;
using loopback_test::RawResponse;

constexpr char kServer[] = "https://api.morvane.test";
constexpr char kApp[] = "https://app.morvane.test";
constexpr std::int64_t kNow = 1'786'615'200;
constexpr char kRefusal[] = R"({"code":"request_rejected"})";

uuid::UUID Id(std::string_view text) { return uuid::Parse(text).value(); }
const uuid::UUID kUser = Id("44444444-4444-4444-8444-444444444444");
const uuid::UUID kInstallation = Id("66666666-6666-4666-8666-666666666666");
const uuid::UUID kBoot = Id("77777777-7777-4777-8777-777777777777");
const uuid::UUID kTeam = Id("55555555-5555-4555-8555-555555555555");
constexpr char kTask[] = "t_AAAAAAAAAAAAAAAA";

launchcap::Keyring TestRing() {
  auto bytes =
      encoding::Base64Decode(fakeservice::kTestLaunchPublicKey, encoding::Base64Variant::kStandard).value();
  launchcap::PublicKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return {{std::string(fakeservice::kTestLaunchKeyID), key}};
}

fakeservice::LaunchClaims Claims() {
  fakeservice::LaunchClaims c;
  c.iss = kServer;
  c.origin = kApp;
  c.sub = kUser.String();
  c.installation_id = kInstallation.String();
  c.boot_id = kBoot.String();
  c.team_id = kTeam.String();
  c.task_public_id = kTask;
  c.host = "codex";
  c.iat = kNow;
  c.exp = kNow + 60;
  return c;
}

std::string Body(const std::string& token) { return R"({"capability":")" + token + R"("})"; }

// Records what it was asked; answers the root it was given, or fails.
class FakeResolver final : public BindingResolver {
 public:
  base::Result<Binding> ResolveBinding(const base::Context&, const BindingKey& key) override {
    std::lock_guard lock(mu);
    keys.push_back(key);
    if (fail) return base::Error::New("no binding");
    return Binding{answer_key.value_or(key), root};
  }
  std::mutex mu;
  std::vector<BindingKey> keys;
  bool fail = false;
  std::optional<BindingKey> answer_key;
  std::string root = "/work/task";
};

// Records launches; may hold each one until its context ends.
class FakeLauncher final : public HostLauncher {
 public:
  base::Status LaunchHost(const base::Context& ctx, const LaunchRequest& request) override {
    bool holding = false;
    {
      std::lock_guard lock(mu);
      requests.push_back(request);
      // Read before `started` is seen: a test that lets later launches through once this one has
      // started does not let this one through.
      holding = hold;
      started = true;
    }
    cv.notify_all();
    if (holding) {
      ctx.Wait();
      std::lock_guard lock(mu);
      saw_cancel = true;
      cv.notify_all();
      return *ctx.Err();
    }
    return base::Ok();
  }
  // Waits (bounded) until `done` holds.
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), done);
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<LaunchRequest> requests;
  std::atomic<bool> hold = false;
  bool started = false;
  bool saw_cancel = false;
};

class EndpointTest : public ::testing::Test {
 protected:
  WireLimits wire_;
  void SetUp() override {
    clock_.Advance(std::chrono::system_clock::time_point(std::chrono::seconds(kNow + 1)) - clock_.Now());
    auto server = Server::Open(MakeConfig());
    ASSERT_OK(server);
    server_ = std::move(*server);
    serving_ = std::thread([this] { served_ = server_->Serve(); });
  }
  void TearDown() override {
    if (server_ != nullptr) {
      EXPECT_TRUE(server_->Close().ok());
    }
    if (serving_.joinable()) serving_.join();
    EXPECT_TRUE(served_.ok());
  }

  Config MakeConfig() {
    return {kServer, kApp, kUser, kInstallation, kBoot, TestRing(), resolver_, launcher_, &clock_,
            [this](std::string_view reason) {
              std::lock_guard lock(reasons_mu_);
              reasons_.emplace_back(reason);
            },
            {},
            wire_};
  }

  int port() const { return server_->Port(); }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port()); }
  std::string Post(const std::string& body, std::vector<std::string> lines = {}) const {
    if (lines.empty()) lines = {"Origin: " + std::string(kApp), "Content-Type: application/json"};
    lines.push_back("Content-Length: " + std::to_string(body.size()));
    return Head("POST", "/v1/launch", Host(), lines) + body;
  }
  std::string Preflight(std::vector<std::string> lines = {}) const {
    if (lines.empty()) lines = PreflightLines();
    return Head("OPTIONS", "/v1/launch", Host(), lines);
  }
  static std::vector<std::string> PreflightLines() {
    return {"Origin: " + std::string(kApp), "Access-Control-Request-Method: POST",
            "Access-Control-Request-Headers: content-type", "Access-Control-Request-Private-Network: true"};
  }
  std::string Mint(const fakeservice::LaunchClaims& claims = Claims()) const { return fakeservice::MintLaunchToken(claims); }

  static void ExpectRefusal(const RawResponse& r, const std::string& what) {
    EXPECT_EQ(r.status, 403) << what;
    EXPECT_EQ(r.body, kRefusal) << what;
    EXPECT_EQ(r.Values("Content-Type"), std::vector<std::string>{"application/json"}) << what;
    EXPECT_EQ(r.Values("Cache-Control"), std::vector<std::string>{"no-store"}) << what;
    EXPECT_EQ(r.Values("X-Content-Type-Options"), std::vector<std::string>{"nosniff"}) << what;
    EXPECT_TRUE(r.Values("Access-Control-Allow-Origin").empty()) << what;
  }

  support::HeldClock clock_;
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
  std::shared_ptr<FakeLauncher> launcher_ = std::make_shared<FakeLauncher>();
  std::unique_ptr<Server> server_;
  std::thread serving_;
  base::Status served_;
  std::mutex reasons_mu_;
  std::vector<std::string> reasons_;
};

TEST_F(EndpointTest, PreflightAnswersExactlyTheCorsHeaders) {
  RawResponse r = Exchange(port(), Preflight());
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Access-Control-Allow-Origin", kApp},
      {"Access-Control-Allow-Methods", "POST"},
      {"Access-Control-Allow-Headers", "content-type"},
      {"Access-Control-Allow-Private-Network", "true"},
      {"Access-Control-Max-Age", "60"},
      {"Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers"},
  };
  EXPECT_EQ(r.headers, want);
}

TEST_F(EndpointTest, ALaunchResolvesTheBindingAndStartsTheHost) {
  RawResponse r = Exchange(port(), Post(Body(Mint())));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"launched"})");
  EXPECT_EQ(r.Values("Access-Control-Allow-Origin"), std::vector<std::string>{kApp});
  EXPECT_EQ(r.Values("Content-Type"), std::vector<std::string>{"application/json"});
  const BindingKey want{kServer, kTeam, kTask, kUser, kInstallation};
  ASSERT_EQ(resolver_->keys.size(), 1u);
  EXPECT_EQ(resolver_->keys[0], want);
  ASSERT_EQ(launcher_->requests.size(), 1u);
  EXPECT_EQ(launcher_->requests[0].binding.key, want);
  EXPECT_EQ(launcher_->requests[0].binding.root, "/work/task");
  EXPECT_EQ(launcher_->requests[0].host, "codex");
}

TEST_F(EndpointTest, AKeptAliveConnectionCarriesThePreflightAndTheLaunch) {
  auto connection = platform::ConnectLoopback(port());
  ASSERT_TRUE(connection.ok());
  ASSERT_TRUE(connection->WriteAll(Preflight(), loopback_test::Later()).ok());
  EXPECT_EQ(loopback_test::ReadResponse(*connection).status, 204);
  ASSERT_TRUE(connection->WriteAll(Post(Body(Mint())), loopback_test::Later()).ok());
  EXPECT_EQ(loopback_test::ReadResponse(*connection).status, 200);
}

TEST_F(EndpointTest, EveryOtherRequestShapeIsRefusedAlike) {
  const std::string body = Body(Mint());
  const std::string origin = "Origin: " + std::string(kApp);
  const std::string json = "Content-Type: application/json";
  const auto post_with = [&](std::vector<std::string> lines) { return Post(body, std::move(lines)); };
  const auto preflight_with = [&](std::vector<std::string> extra, std::size_t drop = 99) {
    std::vector<std::string> lines = PreflightLines();
    if (drop < lines.size()) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(drop));
    lines.insert(lines.end(), extra.begin(), extra.end());
    return Preflight(lines);
  };
  const std::string port_text = std::to_string(port());
  const std::pair<std::string, std::string> cases[] = {
      {"host localhost", Head("OPTIONS", "/v1/launch", "localhost:" + port_text, PreflightLines())},
      {"host [::1]", Head("OPTIONS", "/v1/launch", "[::1]:" + port_text, PreflightLines())},
      {"host without port", Head("OPTIONS", "/v1/launch", "127.0.0.1", PreflightLines())},
      {"trailing slash", Head("OPTIONS", "/v1/launch/", Host(), PreflightLines())},
      {"doubled slash", Head("OPTIONS", "//v1/launch", Host(), PreflightLines())},
      {"escaped letter", Head("OPTIONS", "/v1/%6Caunch", Host(), PreflightLines())},
      {"empty query", Head("OPTIONS", "/v1/launch?", Host(), PreflightLines())},
      {"absolute target", Head("OPTIONS", "http://" + Host() + "/v1/launch", Host(), PreflightLines())},
      {"GET", Head("GET", "/v1/launch", Host(), {origin})},
      {"PUT", Head("PUT", "/v1/launch", Host(), {origin, json, "Content-Length: 0"})},
      {"lower-case post", Head("post", "/v1/launch", Host(), {origin, json, "Content-Length: " + std::to_string(body.size())}) + body},
      {"charset parameter", post_with({origin, json + "; charset=utf-8"})},
      {"two origins", post_with({origin, origin, json})},
      {"no origin", post_with({json})},
      {"another origin", post_with({"Origin: https://evil.example.com", json})},
      {"empty cookie", post_with({origin, json, "Cookie:"})},
      {"authorization", post_with({origin, json, "Authorization: Bearer x"})},
      {"content encoding", post_with({origin, json, "Content-Encoding: identity"})},
      {"two hosts", Head("OPTIONS", "/v1/launch", Host(), {"Host: " + Host(), origin})},
      {"preflight without the request-headers line", preflight_with({}, 2)},
      {"preflight with two request headers",
       Preflight({origin, "Access-Control-Request-Method: POST", "Access-Control-Request-Headers: content-type, x-extra",
                  "Access-Control-Request-Private-Network: true"})},
      {"preflight without the private-network header", preflight_with({}, 3)},
      {"preflight with a body", Head("OPTIONS", "/v1/launch", Host(), [&] {
         auto lines = PreflightLines();
         lines.push_back("Content-Length: 1");
         return lines;
       }()) + "x"},
      {"preflight with a content type", preflight_with({json})},
      {"malformed header line", Head("OPTIONS", "/v1/launch", Host(), {"Origin " + std::string(kApp)})},
      {"folded header line", Head("OPTIONS", "/v1/launch", Host(), {origin, " continued"})},
      {"chunked body", post_with({origin, json, "Transfer-Encoding: chunked"})},
      {"head over 16384 bytes", Head("OPTIONS", "/v1/launch", Host(), {origin, "X-Pad: " + std::string(16384, 'p')})},
  };
  for (const auto& [what, request] : cases) ExpectRefusal(Exchange(port(), request), what);
  EXPECT_TRUE(resolver_->keys.empty());
  EXPECT_TRUE(launcher_->requests.empty());
  std::lock_guard lock(reasons_mu_);
  EXPECT_EQ(std::count(reasons_.begin(), reasons_.end(), kRejectTransport), static_cast<long>(std::size(cases)));
}

// A HEAD is refused with the refusal's head alone: a body there would be read by a kept-alive
// client as the start of its next answer.
TEST_F(EndpointTest, AHeadRequestIsRefusedWithoutABody) {
  auto connection = platform::ConnectLoopback(port());
  ASSERT_TRUE(connection.ok());
  const std::string head = Head("HEAD", "/v1/launch", Host(), {"Origin: " + std::string(kApp)});
  std::vector<std::string> closing = PreflightLines();
  closing.push_back("Connection: close");
  ASSERT_TRUE(connection->WriteAll(head + Preflight(closing), loopback_test::Later()).ok());
  std::string received;
  char chunk[4096];
  for (auto n = connection->Read(chunk, loopback_test::Later()); n.ok() && *n > 0;
       n = connection->Read(chunk, loopback_test::Later())) {
    received.append(chunk, *n);
  }
  const std::size_t first_end = received.find("\r\n\r\n");
  ASSERT_NE(first_end, std::string::npos) << received;
  const std::string first = received.substr(0, first_end);
  EXPECT_TRUE(first.starts_with("HTTP/1.1 403 ")) << first;
  EXPECT_NE(first.find("\r\nContent-Type: application/json"), std::string::npos) << first;
  EXPECT_TRUE(received.substr(first_end + 4).starts_with("HTTP/1.1 204 ")) << received;
  EXPECT_TRUE(launcher_->requests.empty());
}

TEST_F(EndpointTest, TheBodyIsOneObjectWithOneCapabilityOfAtMost8192Bytes) {
  const std::string token = Mint();
  const std::pair<std::string, std::string> cases[] = {
      {"a second member", R"({"capability":")" + token + R"(","x":1})"},
      {"a member named otherwise", R"({"token":")" + token + R"("})"},
      {"capability twice", R"({"capability":")" + token + R"(","capability":")" + token + R"("})"},
      {"an empty token", R"({"capability":""})"},
      {"a number", R"({"capability":12})"},
      {"null", R"({"capability":null})"},
      {"a second value", Body(token) + "{}"},
      {"invalid UTF-8", R"({"capability":"\xff"})"},
      {"8193 bytes", Body(token) + std::string(8193 - Body(token).size(), ' ')},
      {"no body", ""},
  };
  for (const auto& [what, body] : cases) ExpectRefusal(Exchange(port(), Post(body)), what);
  EXPECT_TRUE(launcher_->requests.empty());
  const std::string largest = Body(token) + std::string(8192 - Body(token).size(), ' ');
  EXPECT_EQ(Exchange(port(), Post(largest)).status, 200);
}

TEST_F(EndpointTest, ATokenWorksOnceEvenWhenItsLaunchFailed) {
  const std::string token = Mint();
  EXPECT_EQ(Exchange(port(), Post(Body(token))).status, 200);
  ExpectRefusal(Exchange(port(), Post(Body(token))), "replay");

  resolver_->fail = true;
  const std::string failing = Mint();
  ExpectRefusal(Exchange(port(), Post(Body(failing))), "binding fails");
  resolver_->fail = false;
  ExpectRefusal(Exchange(port(), Post(Body(failing))), "retry after a failed binding");
  EXPECT_EQ(resolver_->keys.size(), 2u);
  EXPECT_EQ(launcher_->requests.size(), 1u);
}

TEST_F(EndpointTest, ASignedTokenForAnotherDaemonUserOrSiteIsRefused) {
  using Edit = void (*)(fakeservice::LaunchClaims&);
  const std::pair<const char*, Edit> cases[] = {
      {"another boot", [](fakeservice::LaunchClaims& c) { c.boot_id = "77777777-7777-4777-8777-777777777778"; }},
      {"another installation", [](fakeservice::LaunchClaims& c) { c.installation_id = "66666666-6666-4666-8666-666666666667"; }},
      {"another user", [](fakeservice::LaunchClaims& c) { c.sub = "44444444-4444-4444-8444-444444444445"; }},
      {"another web app", [](fakeservice::LaunchClaims& c) { c.origin = "https://evil.morvane.test"; }},
  };
  for (const auto& [what, edit] : cases) {
    fakeservice::LaunchClaims claims = Claims();
    edit(claims);
    ExpectRefusal(Exchange(port(), Post(Body(Mint(claims)))), what);
  }
  EXPECT_TRUE(resolver_->keys.empty());
}

TEST_F(EndpointTest, ABindingForAnotherKeyOrWithoutRootLaunchesNothing) {
  resolver_->answer_key = BindingKey{kServer, kTeam, "t_BBBBBBBBBBBBBBBB", kUser, kInstallation};
  ExpectRefusal(Exchange(port(), Post(Body(Mint()))), "another key");
  resolver_->answer_key.reset();
  resolver_->root.clear();
  ExpectRefusal(Exchange(port(), Post(Body(Mint()))), "empty root");
  EXPECT_TRUE(launcher_->requests.empty());
  std::lock_guard lock(reasons_mu_);
  EXPECT_EQ(reasons_, (std::vector<std::string>{std::string(kRejectBinding), std::string(kRejectBinding)}));
}

TEST_F(EndpointTest, CloseEndsALaunchInFlightAndWaitsForIt) {
  launcher_->hold = true;
  RawResponse answer;
  std::thread client([&] { answer = Exchange(port(), Post(Body(Mint()))); });
  ASSERT_TRUE(launcher_->WaitFor([&] { return launcher_->started; }));
  EXPECT_TRUE(server_->Close().ok());
  // Close returned: the launch already saw its cancellation and its thread is gone.
  EXPECT_TRUE(launcher_->saw_cancel);
  client.join();
  EXPECT_EQ(answer.status, 0);
  serving_.join();
  EXPECT_TRUE(served_.ok());
  EXPECT_TRUE(server_->Serve().ok());
}

TEST_F(EndpointTest, AClientThatGoesAwayEndsItsLaunch) {
  launcher_->hold = true;
  {
    auto connection = platform::ConnectLoopback(port());
    ASSERT_TRUE(connection.ok());
    ASSERT_TRUE(connection->WriteAll(Post(Body(Mint())), loopback_test::Later()).ok());
    ASSERT_TRUE(launcher_->WaitFor([&] { return launcher_->started; }));
  }
  EXPECT_TRUE(launcher_->WaitFor([&] { return launcher_->saw_cancel; }));
}

// A client the process had no descriptor for, while it waited to be taken or while it was set up,
// is refused alone: serving goes on, and the next client is answered.
TEST_F(EndpointTest, ServingGoesOnAfterTheDescriptorTableWasFull) {
  for (const std::string step : {"accept", "wake pipe"}) {
    std::atomic<bool> failed = false;
    Config config = MakeConfig();
    config.listen.fail_call = [&failed, step](std::string_view call) {
      return call == step && !failed.exchange(true) ? EMFILE : 0;
    };
    auto server = Server::Open(config);
    ASSERT_OK(server);
    base::Status served;
    std::thread serving([&] { served = (*server)->Serve(); });
    const int other = (*server)->Port();
    const std::string preflight = Head("OPTIONS", "/v1/launch", "127.0.0.1:" + std::to_string(other), PreflightLines());
    const RawResponse first = Exchange(other, preflight);
    const RawResponse second = Exchange(other, preflight);
    EXPECT_TRUE(failed) << step;
    // Refused before it was taken, the first client waits in the queue and is answered after the
    // pause; taken and refused, it sees its connection close.
    EXPECT_EQ(first.status, step == "accept" ? 204 : 0) << step;
    EXPECT_EQ(second.status, 204) << step;
    EXPECT_OK((*server)->Close());
    serving.join();
    EXPECT_OK(served);
  }
}

// Connections beyond the cap take the place of the oldest ones still waiting for their request,
// which close unanswered; a request being answered keeps its connection, and a launch still gets
// through.
// The flood's connections wait for their requests; they must not reach the head's time limit
// before the test looks at them, however slow the machine.
class EndpointFloodTest : public EndpointTest {
 protected:
  EndpointFloodTest() { wire_.head_timeout = std::chrono::minutes(10); }
};

TEST_F(EndpointFloodTest, AFloodOfConnectionsClosesTheOldestWaitingOnesAndALaunchStillGetsThrough) {
  launcher_->hold = true;
  RawResponse held;
  std::thread held_client([&] { held = Exchange(port(), Post(Body(Mint()))); });
  ASSERT_TRUE(launcher_->WaitFor([&] { return launcher_->started; }));
  launcher_->hold = false;

  // With the held launch, 64 connections are live after the 63rd; each later one closes one.
  constexpr int kFlood = 72;
  constexpr int kClosed = kFlood - 63;
  std::vector<platform::TcpConnection> flood;
  for (int i = 0; i < kFlood; ++i) {
    auto connection = platform::ConnectLoopback(port());
    ASSERT_OK(connection);
    ASSERT_OK(connection->WriteAll("O", loopback_test::Later()));
    flood.push_back(std::move(connection).value());
  }
  fakeservice::LaunchClaims second = Claims();
  second.task_public_id = "t_BBBBBBBBBBBBBBBB";
  EXPECT_EQ(Exchange(port(), Post(Body(Mint(second)))).status, 200);
  // The oldest waiting ones were closed without an answer (kept, each would get the refusal of a
  // head cut short once its time is up).
  for (int i = 0; i <= kClosed; ++i) EXPECT_EQ(loopback_test::ReadResponse(flood[i]).status, 0) << i;
  EXPECT_FALSE(launcher_->saw_cancel);
  EXPECT_TRUE(server_->Close().ok());
  held_client.join();
  EXPECT_TRUE(launcher_->saw_cancel);
  ASSERT_EQ(launcher_->requests.size(), 2u);
  EXPECT_EQ(launcher_->requests[1].binding.key.task_public_id, "t_BBBBBBBBBBBBBBBB");
}

}  // namespace
}  // namespace loopback
