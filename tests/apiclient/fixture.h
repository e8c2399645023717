// A fake service started for each test, with an unauthenticated and an authenticated client
// that reach it through the real transport.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "apiclient/client.h"
#include "fakeservice/fake_service.h"

namespace apiclient::testing {

// The real transport, kept away from any proxy the environment names.
inline std::shared_ptr<const Transport> LoopbackTransport() {
#ifdef MORVANE_TEST_HOOKS
  return TestTransport({});
#else
  return DefaultTransport();
#endif
}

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
