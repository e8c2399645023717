// The launch endpoint's test fixture: a server on a real loopback socket with the test key ring,
// a resolver and a launcher that record what they are asked, and the requests a browser sends.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "encoding/base64.h"
#include "fakeservice/launch_token.h"
#include "loopback/loopback.h"
#include "loopback/raw_client.h"
#include "platform/socket.h"
#include "platform/wine.h"
#include "support/status.h"
#include "support/stepping_clock.h"

namespace loopback {

using loopback_test::Exchange;
using loopback_test::Head;
using loopback_test::RawResponse;

inline constexpr char kServer[] = "https://api.morvane.test";
inline constexpr char kApp[] = "https://app.morvane.test";
inline constexpr std::int64_t kNow = 1'786'615'200;
inline constexpr char kRefusal[] = R"({"code":"request_rejected"})";

inline uuid::UUID Id(std::string_view text) { return uuid::Parse(text).value(); }
inline const uuid::UUID kUser = Id("44444444-4444-4444-8444-444444444444");
inline const uuid::UUID kInstallation = Id("66666666-6666-4666-8666-666666666666");
inline const uuid::UUID kBoot = Id("77777777-7777-4777-8777-777777777777");
inline const uuid::UUID kTeam = Id("55555555-5555-4555-8555-555555555555");
inline constexpr char kTask[] = "t_AAAAAAAAAAAAAAAA";

inline launchcap::Keyring TestRing() {
  auto bytes =
      encoding::Base64Decode(fakeservice::kTestLaunchPublicKey, encoding::Base64Variant::kStandard).value();
  launchcap::PublicKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return {{std::string(fakeservice::kTestLaunchKeyID), key}};
}

inline fakeservice::LaunchClaims Claims() {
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

// The claims of a launch of a task of its own, the `i`-th (below 26): launches of one task wait
// for its start under way instead of starting it again.
inline fakeservice::LaunchClaims ClaimsOfTask(std::size_t i) {
  fakeservice::LaunchClaims c = Claims();
  c.task_public_id = "t_AAAAAAAAAAAAAAA" + std::string(1, static_cast<char>('A' + i));
  return c;
}

inline std::string Body(const std::string& token) { return R"({"capability":")" + token + R"("})"; }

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

// Records launches; may hold each one until its context ends or the test lets it go, and may
// refuse a launch that comes while another is held, as the root's writer lock does.
class FakeLauncher final : public HostLauncher {
 public:
  base::Status LaunchHost(const base::Context& ctx, const LaunchRequest& request) override {
    bool holding = false;
    {
      std::lock_guard lock(mu);
      requests.push_back(request);
      if (one_at_a_time && held > 0) return base::Error::New("root busy");
      // Read before `started` is seen: a test that lets later launches through once this one has
      // started does not let this one through.
      holding = hold;
      started = true;
      if (holding) ++held;
    }
    cv.notify_all();
    if (holding) {
      // Registered before the lock is taken and dropped after it is let go: the callback takes it.
      const base::Context::Registration wake = ctx.OnCancel([this] {
        std::lock_guard lock(mu);
        cv.notify_all();
      });
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return let_go || ctx.Done(); });
      --held;
      if (ctx.Done()) {
        saw_cancel = true;
        cv.notify_all();
        return *ctx.Err();
      }
      return held_outcome;
    }
    return base::Ok();
  }
  // Lets the held launches end with `outcome`.
  void LetGo(base::Status outcome) {
    std::lock_guard lock(mu);
    held_outcome = std::move(outcome);
    let_go = true;
    cv.notify_all();
  }
  // Waits (bounded) until `done` holds.
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::minutes(5), done);
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<LaunchRequest> requests;
  std::atomic<bool> hold = false;
  bool one_at_a_time = false;
  int held = 0;
  bool let_go = false;
  base::Status held_outcome;
  bool started = false;
  bool saw_cancel = false;
};

class EndpointTest : public ::testing::Test {
 protected:
  WireLimits wire_;
  std::size_t max_connections_ = 0;  // sized from the process's descriptor limit
  std::chrono::milliseconds grace_ = kAdmissionGrace;
  platform::ListenOptions listen_;
  // Who owns each client taken: what the system tells. Under Wine, whose TCP table names no owner,
  // every client would be unknown; there the test's own clients are the person's, as they are on
  // a real system.
  std::function<platform::PeerOwner(const platform::TcpConnection&)> owner_of_peer_ =
      [](const platform::TcpConnection& client) {
        const platform::PeerOwner owner = client.OwnerOfPeer();
        return owner == platform::PeerOwner::kUnknown && platform::WineVersion() ? platform::PeerOwner::kCurrentUser
                                                                                 : owner;
      };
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
    EXPECT_OK(served_);
  }

  Config MakeConfig() {
    return {kServer, kApp, kUser, kInstallation, kBoot, TestRing(), resolver_, launcher_, &clock_,
            [this](std::string_view reason) {
              std::lock_guard lock(reasons_mu_);
              reasons_.emplace_back(reason);
            },
            listen_,
            wire_,
            max_connections_,
            grace_,
            [this] {
              std::lock_guard lock(launcher_->mu);
              ++waits_for_start_;
              launcher_->cv.notify_all();
            },
            owner_of_peer_,
            [this] {
              std::lock_guard lock(closed_unread_mu_);
              ++closed_unread_;
              closed_unread_cv_.notify_all();
            }};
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
  // Launches that found their task's start under way and waited for it (under the launcher's
  // mutex, told on its condition).
  int waits_for_start_ = 0;
  // Clients closed unread as they were taken, their side already ended.
  std::mutex closed_unread_mu_;
  std::condition_variable closed_unread_cv_;
  int closed_unread_ = 0;
};

}  // namespace loopback
