// A fake service started for each test, with an unauthenticated and an authenticated client
// that reach it through the real transport, and outcomes as short texts.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/transport.h"
#include "fakeservice/fake_service.h"

namespace apiclient::testing {

// Ids the tests send: the nil UUID, a valid one the fake knows nothing of, a task id.
inline const std::string kNilUUID = "00000000-0000-0000-0000-000000000000";
inline const std::string kOtherUUID = "0d9e8f7a-6b5c-4d3e-8f1a-2b3c4d5e6f70";
inline const std::string kTask = "t_AAAAAAAAAAAAAAAA";

// The real transport, kept away from any proxy the environment names.
inline std::shared_ptr<const Transport> LoopbackTransport() {
#ifdef MORVANE_TEST_HOOKS
  return TestTransport({});
#else
  return DefaultTransport();
#endif
}

// The real loopback transport with every exchange on a connection of its own, which the fake
// closes once it has answered: no exchange goes out on a kept connection the fake may be closing
// just then. A test whose exchanges are not themselves under test, and that the idle gaps of a
// busy machine must not fail, uses this one.
class OwnConnectionTransport final : public Transport {
 public:
  base::Result<TransportResponse> Do(const base::Context& ctx, const TransportRequest& request) const override {
    return inner_->Do(ctx, Closing(request));
  }
  base::Result<TransportResponse> Stream(const base::Context& ctx, const TransportRequest& request,
                                         BodySink& sink) const override {
    return inner_->Stream(ctx, Closing(request), sink);
  }

 private:
  static TransportRequest Closing(TransportRequest request) {
    request.headers.push_back({"Connection", "close"});
    return request;
  }
  std::shared_ptr<const Transport> inner_ = LoopbackTransport();
};

// Skips a test that needs the fake to serve HTTPS where this build's fake cannot.
#define SKIP_WITHOUT_FAKE_TLS()         \
  if (!::fakeservice::ServesTls())      \
  GTEST_SKIP() << "the fake service of this build serves plain HTTP only"

// "ok", "<status> <code>" for an APIError, else the error's text.
inline std::string Outcome(const base::Status& s) {
  if (s.ok()) return "ok";
  if (const APIError* api = s.error().As<APIError>()) return std::to_string(api->status_code) + " " + api->code;
  return s.error().message();
}
template <class T>
std::string Outcome(const base::Result<T>& r) {
  return r.ok() ? "ok" : Outcome(base::Status(r.error()));
}

// Collects a streamed body; fails its first write when asked to.
struct CollectingSink final : BodySink {
  bool started = false;
  int status = 0;
  std::string bytes;
  bool refuse = false;
  base::Status Start(int answered, const std::vector<HeaderField>&) override {
    started = true;
    status = answered;
    return base::Ok();
  }
  base::Status Write(std::string_view chunk) override {
    if (refuse) return base::Error::New("disk full");
    bytes.append(chunk);
    return base::Ok();
  }
};

class FakeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    installation_ = fake_.AddInstallation();
    anonymous_.emplace(Client::New(fake_.origin(), http_).value());
    client_.emplace(Client::NewAuthenticated(fake_.origin(), http_, installation_.credential).value());
  }

  const Client& anonymous() const { return *anonymous_; }
  const Client& client() const { return *client_; }
  // The authenticated client with its blob and bundle file limits set to `max_bytes`, so that a
  // test reaches them without moving 20 MiB.
  Client WithFileLimit(std::int64_t max_bytes) const {
    HTTPClient http = http_;
    http.max_blob_bytes = max_bytes;
    http.max_bundle_file_bytes = max_bytes;
    return Client::NewAuthenticated(fake_.origin(), http, installation_.credential).value();
  }
  static constexpr std::int64_t kSmallFileLimit = 1024;

  // The error's text, or "ok".
  template <class R>
  static std::string Text(const R& result) {
    return result.ok() ? "ok" : result.error().message();
  }
  template <class R>
  static const APIError* API(const R& result) {
    return result.ok() ? nullptr : result.error().template As<APIError>();
  }

  fakeservice::FakeService fake_;
  fakeservice::Installation installation_;
  HTTPClient http_{LoopbackTransport(), std::chrono::milliseconds(10'000)};
  std::optional<Client> anonymous_;
  std::optional<Client> client_;
  base::Context ctx_ = base::Context::Background();
};

}  // namespace apiclient::testing
