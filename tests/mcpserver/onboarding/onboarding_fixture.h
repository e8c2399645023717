// A fake service, a credential store in memory, the recording daemon and a stepping clock,
// with a server built per test for one host and a test client connected to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "apiclient/client.h"
#include "credentialstore/memory_backend.h"
#include "credentialstore/store.h"
#include "fakeservice/fake_service.h"
#include "mcpserver/live_server.h"
#include "mcpserver/onboarding/challenge.h"
#include "onboarding_harness.h"

namespace mcpserver::testing {

// The fake grants a poll interval of 5 s: one 20 s window polls at 0, 5, 10, 15 and 20 s (the wait
// before a poll is not shortened to the window's end).
inline constexpr std::size_t kPollsPerWindow = 5;

class OnboardingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    backend_ = std::make_shared<credentialstore::MemoryBackend>();
    store_ = credentialstore::ForLocalProfile(credentialstore::LocalProfile::kCodex, backend_).value();
    daemon_ = std::make_shared<RecordingDaemon>();
  }

  apiclient::HTTPClient Http() const {
#ifdef MORVANE_TEST_HOOKS
    return apiclient::HTTPClient{apiclient::TestTransport({}), http_timeout_};
#else
    return apiclient::HTTPClient{apiclient::DefaultTransport(), http_timeout_};
#endif
  }

  OnboardingEnvironment Environment() { return OnboardingEnvironment{&clock_, &crypto::SystemRandom()}; }

  // Builds the server with `add` and connects the client.
  TestClient& Connect(const std::function<void(mcp::Server&)>& add, ClientOptions options = {}) {
    client_.reset();
    server_ = std::make_unique<mcp::Server>(mcp::Implementation{"morvane", "test"});
    add(*server_);
    client_ = std::make_unique<TestClient>(*server_, std::move(options));
    return *client_;
  }

  // The requests the fake received on one route.
  std::vector<fakeservice::LoggedRequest> RequestsTo(const std::string& path) const {
    std::vector<fakeservice::LoggedRequest> out;
    for (const fakeservice::LoggedRequest& r : fake_.Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  // The public id of the last poll of a route's grant.
  std::string LastPolledID(const std::string& path) const {
    auto polls = RequestsTo(path);
    return polls.empty() ? "" : nlohmann::json::parse(polls.back().body).value("public_id", "");
  }

  // Approves the grant on the `n`th wait of the next poll window.
  void ApproveOnWait(int n, std::function<void(const std::string&)> approve, std::string poll_path) {
    clock_.OnWait([this, n, approve = std::move(approve), poll_path = std::move(poll_path)](int count) {
      if (count == n) approve(LastPolledID(poll_path));
    });
  }

  fakeservice::FakeService fake_;
  // The service client's own time-out of each exchange.
  std::chrono::milliseconds http_timeout_{10'000};
  std::shared_ptr<credentialstore::MemoryBackend> backend_;
  std::shared_ptr<credentialstore::Store> store_;
  std::shared_ptr<RecordingDaemon> daemon_;
  // Starts at the wall clock's time: the fake service dates its grants by the wall clock, so a
  // challenge lapses only when this clock passes that time.
  SteppingClock clock_{std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::system_clock::now())};
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<mcp::Server> server_;
  std::unique_ptr<TestClient> client_;
};

// The structured output of a typed result, or the JSON of a DudoRazed result's one text.
inline jsonio::Value Output(const jsonio::Value& result) {
  if (const jsonio::Value* structured = result.Find("structuredContent")) return *structured;
  const jsonio::Value* content = result.Find("content");
  if (content == nullptr || content->array().empty()) return {};
  return testing::ParseJson(content->array()[0].Find("text")->string_value());
}

// The card's "morvane" member of a result's `_meta`.
inline jsonio::Value CardMeta(const jsonio::Value& result) {
  const jsonio::Value* meta = result.Find("_meta");
  const jsonio::Value* card = meta != nullptr ? meta->Find("morvane") : nullptr;
  return card != nullptr ? *card : jsonio::Value();
}

}  // namespace mcpserver::testing
