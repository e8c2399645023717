// The launch token verifier, which reads what any local process sends to the launch endpoint.
// First byte even: the rest is the claims, under the exact header of the ring's key and a
// signature of the right length that is not the key's, so every rule of the claims is read and
// the token must still fail. First byte odd: the rest is the whole token as sent. A token that
// passes holds claims within their rules at the fixed time (a seed is one the test key signed).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "encoding/base64.h"
#include "fuzz_check.h"
#include "launchcap/launchcap.h"
#include "uuid/uuid.h"

namespace {

constexpr std::int64_t kNow = 1'786'615'200;
constexpr std::string_view kServer = "https://api.morvane.test";
constexpr std::string_view kApp = "https://app.morvane.test";
constexpr std::string_view kUser = "44444444-4444-4444-8444-444444444444";
constexpr std::string_view kKeyID = "launch-testkeys";
// The public half of the development and test launch key.
constexpr std::string_view kPublicKey = "8uDnFINFj+R04qGEI8ElFX6j10XhgNWF53kVe5QSR1E=";

class FixedClock final : public base::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
  }
  bool Sleep(const base::Context&, std::chrono::nanoseconds) const override { return true; }
};

std::string Segment(std::string_view bytes) {
  return encoding::Base64Encode(bytes, encoding::Base64Variant::kURLSafeUnpadded);
}

const launchcap::Verifier& TheVerifier() {
  static const FixedClock clock;
  static const launchcap::Verifier verifier = [] {
    auto key = encoding::Base64Decode(kPublicKey, encoding::Base64Variant::kStandard);
    FUZZ_CHECK(key.ok() && key->size() == 32);
    launchcap::PublicKey public_key{};
    std::copy(key->begin(), key->end(), public_key.begin());
    auto made = launchcap::Verifier::New({std::string(kServer), std::string(kApp), uuid::Parse(kUser).value(),
                                          {{std::string(kKeyID), public_key}}, &clock});
    FUZZ_CHECK(made.ok());
    return std::move(made).value();
  }();
  return verifier;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = FuzzText(data + 1, size - 1);
  const bool unsigned_claims = data[0] % 2 == 0;
  std::string token;
  if (unsigned_claims) {
    const std::string header = R"({"alg":"EdDSA","kid":")" + std::string(kKeyID) + R"(","typ":"morvane-launch+jwt"})";
    token = Segment(header) + "." + Segment(rest) + "." + Segment(std::string(64, '\x5a'));
  } else {
    token = std::string(rest);
  }
  auto capability = TheVerifier().Verify(token);
  if (!capability.ok()) {
    FUZZ_CHECK(capability.error().Is(launchcap::kErrInvalidCapability));
    return 0;
  }
  FUZZ_CHECK(!unsigned_claims);
  const launchcap::Capability& c = *capability;
  FUZZ_CHECK(c.server_origin == kServer && c.app_origin == kApp && c.user_id.String() == kUser);
  FUZZ_CHECK(c.issued_at < c.expires_at && c.expires_at - c.issued_at <= 60);
  FUZZ_CHECK(c.issued_at - 5 <= kNow && kNow < c.expires_at + 5);
  FUZZ_CHECK(c.action == launchcap::kActionLaunchHost && launchcap::ValidHost(c.host) && c.nonce.size() == 43);
  FUZZ_CHECK(!c.installation_id.IsNil() && !c.boot_id.IsNil() && !c.team_id.IsNil());
  return 0;
}
