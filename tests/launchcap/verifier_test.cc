// Launch tokens minted as the fake service mints them (OpenSSL, the test key set), then bent one
// way at a time: the header bytes, the segments, every claim's rule and the time window.
#include "launchcap/launchcap.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "encoding/base64.h"
#include "fakeservice/launch_token.h"
#include "support/status.h"
#include "support/stepping_clock.h"

namespace launchcap {
namespace {

using fakeservice::Base64URL;
using fakeservice::LaunchHeaderJSON;
using fakeservice::SignLaunchToken;
using nlohmann::ordered_json;

constexpr char kServer[] = "https://api.morvane.test";
constexpr char kApp[] = "https://app.morvane.test";
constexpr char kUser[] = "44444444-4444-4444-8444-444444444444";
constexpr char kOtherSeed[] = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
// The moment of issue on which the tests base their times: the claims expire 60 seconds later, and
// the clock is set relative to it.
constexpr std::int64_t kIssuedAt = 1'786'615'200;

// std::copy does not check the room in the target, so the decoded key must be no longer than
// PublicKey.
PublicKey TestKey() {
  auto bytes = encoding::Base64Decode(fakeservice::kTestLaunchPublicKey, encoding::Base64Variant::kStandard).value();
  PublicKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// A complete set of thirteen claims that passes, from which the other tests change one thing at a
// time. The ordered type keeps the keys in the order written here, so the payload text is the same
// on each call. The lifetime of 60 seconds is the longest accepted; 61 is refused.
ordered_json Claims() {
  ordered_json c;
  c["aud"] = "morvane-daemon";
  c["iss"] = kServer;
  c["origin"] = kApp;
  c["sub"] = kUser;
  c["installation_id"] = "66666666-6666-4666-8666-666666666666";
  c["boot_id"] = "77777777-7777-4777-8777-777777777777";
  c["team_id"] = "55555555-5555-4555-8555-555555555555";
  c["task_public_id"] = "t_AAAAAAAAAAAAAAAA";
  c["action"] = "launch_host";
  c["host"] = "codex";
  // 32 bytes become 43 characters without padding.
  c["nonce"] = Base64URL(std::string(32, 'n'));
  c["iat"] = kIssuedAt;
  c["exp"] = kIssuedAt + 60;
  return c;
}

// Takes the payload as text, so that a test can sign JSON that the library would not write, such
// as a repeated key.
std::string Token(std::string_view claims_json) { return SignLaunchToken(LaunchHeaderJSON(), claims_json); }
// The cast picks the overload above. A plain std::string converts to a string_view and to a JSON
// value alike, which would leave the call ambiguous.
std::string Token(const ordered_json& claims) { return Token(std::string_view(claims.dump())); }

// `text` with its first `from` replaced by `to`.
std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  // Guards against an edit that changes nothing, which would leave a good token in a list of bad
  // ones. The test is marked as failed here, and replace then throws on the position that was not
  // found.
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// The same last character with one of its unused low bits set.
char NonCanonical(char last) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // A 64-byte signature takes 86 characters, 516 bits for 512, so the index of its last character
  // is a multiple of 16 and the lowest bit is free. Q, index 16, becomes R, index 17, which a lax
  // decoder would read as the same bytes.
  return kAlphabet[kAlphabet.find(last) | 1];
}

// Holds the clock that the verifiers read through a pointer. Passes makes a new verifier for each
// token, so nothing carries over from one token to the next, while a call to SetTime counts from
// the next check on.
class VerifierTest : public ::testing::Test {
 protected:
  // One second after issue, well inside the time window, so that only a test about time can fail
  // because of it.
  void SetUp() override { SetTime(std::chrono::seconds(kIssuedAt + 1)); }
  void SetTime(std::chrono::nanoseconds since_epoch) {
    // The clock moves by steps, so the step is the target minus the present reading, and it is
    // negative when a test goes back in time. The cast is needed because the system clock's unit
    // may be coarser than a nanosecond.
    clock_.Advance(std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                       since_epoch)) -
                   clock_.Now());
  }
  Verifier Make() const {
    // The key's name in the ring must equal the kid in the token's header, or no key is found for
    // the signature.
    return Verifier::New({kServer, kApp, uuid::Parse(kUser).value(), {{"launch-testkeys", TestKey()}}, &clock_})
        .value();
  }
  // Drops the reason for a refusal. A test that expects false therefore has to make sure that its
  // one change is the only thing wrong with the token.
  bool Passes(std::string_view token) const { return Make().Verify(token).ok(); }

  support::HeldClock clock_;
};

TEST_F(VerifierTest, AMintedTokenGivesItsCapability) {
  auto capability = Make().Verify(Token(Claims()));
  ASSERT_OK(capability);
  EXPECT_EQ(capability->server_origin, kServer);
  EXPECT_EQ(capability->app_origin, kApp);
  EXPECT_EQ(capability->user_id.String(), kUser);
  EXPECT_EQ(capability->installation_id.String(), "66666666-6666-4666-8666-666666666666");
  EXPECT_EQ(capability->boot_id.String(), "77777777-7777-4777-8777-777777777777");
  EXPECT_EQ(capability->team_id.String(), "55555555-5555-4555-8555-555555555555");
  EXPECT_EQ(capability->task_public_id, "t_AAAAAAAAAAAAAAAA");
  EXPECT_EQ(capability->host, "codex");
  EXPECT_EQ(capability->nonce, Claims()["nonce"]);
  EXPECT_EQ(capability->issued_at, kIssuedAt);
  EXPECT_EQ(capability->expires_at, kIssuedAt + 60);
}

// Each header is properly signed, so the signature cannot be the cause of the refusal. Some mean
// the same as the good one, with the keys in another order or a space added, and are still
// refused, because the bytes count and not the parsed content.
TEST_F(VerifierTest, TheHeaderMustBeTheseBytesExactly) {
  const std::string payload = Claims().dump();
  const std::string cases[] = {
      R"({"kid":"launch-testkeys","alg":"EdDSA","typ":"morvane-launch+jwt"})",
      R"({"alg": "EdDSA","kid":"launch-testkeys","typ":"morvane-launch+jwt"})",
      R"({"alg":"EdDSA","kid":"launch-testkeys","typ":"morvane-launch+jwt","x":1})",
      R"({"alg":"ES256","kid":"launch-testkeys","typ":"morvane-launch+jwt"})",
      R"({"alg":"EdDSA","kid":"launch-testkeys","typ":"Morvane-launch+jwt"})",
      R"({"alg":"EdDSA","kid":"launch-unknown","typ":"morvane-launch+jwt"})",
      R"({"alg":"EdDSA","kid":"launch-testkeys","kid":"launch-testkeys","typ":"morvane-launch+jwt"})",
  };
  // Shows first that this payload passes with the right header; without it, a broken payload would
  // make the whole loop succeed for the wrong reason.
  ASSERT_TRUE(Passes(SignLaunchToken(LaunchHeaderJSON(), payload)));
  for (const std::string& header : cases) EXPECT_FALSE(Passes(SignLaunchToken(header, payload))) << header;
}

TEST_F(VerifierTest, SegmentsAreStrictBase64URL) {
  const std::string good = Token(Claims());
  // The last dot separates the signature from the header and payload, which together are the text
  // that was signed.
  const std::size_t dot = good.rfind('.');
  const std::string signing_input = good.substr(0, dot);
  const std::string signature = good.substr(dot + 1);
  // Lengths of 63 and 65 bytes stand on either side of the 64 that a signature has. The extra dots
  // add an empty segment at the end, the front or the middle.
  const std::string cases[] = {
      good + "=",
      signing_input + ".",
      signing_input + "." + Base64URL(std::string(63, 'x')),
      signing_input + "." + Base64URL(std::string(65, 'x')),
      good + ".",
      "." + good,
      Replaced(good, ".", ".."),
      // The last character of a 64-byte signature carries four unused bits that must be zero.
      signing_input + "." + signature.substr(0, signature.size() - 1) + NonCanonical(signature.back()),
  };
  for (const std::string& token : cases) EXPECT_FALSE(Passes(token)) << token;
}

TEST_F(VerifierTest, OnlyTheRingsKeySignsAndNothingSignedMayChange) {
  // The token is well formed and names the right key, but another seed signed it.
  EXPECT_FALSE(Passes(SignLaunchToken(LaunchHeaderJSON(), Claims().dump(), kOtherSeed)));
  ordered_json other = Claims();
  other["host"] = "claude";
  const std::string good = Token(Claims());
  const std::size_t first_dot = good.find('.');
  const std::size_t last_dot = good.rfind('.');
  // Puts a changed payload between the original header and signature. The first piece keeps its
  // dot and the last piece starts with one, so the token still has three segments.
  const std::string swapped = good.substr(0, first_dot + 1) + Base64URL(other.dump()) + good.substr(last_dot);
  EXPECT_FALSE(Passes(swapped));
}

// Each edit works on fresh claims that are signed afterwards, so the signature holds and only the
// claim can cause the refusal. The nonce cases surround the right length: 31 bytes give 42
// characters and 33 give 44, against 43 for 32. The last case goes one second beyond the longest
// lifetime.
TEST_F(VerifierTest, EveryClaimHasItsRule) {
  using Edit = std::function<void(ordered_json&)>;
  struct Case {
    const char* name;
    Edit edit;
  };
  const Case cases[] = {
      {"a fourteenth claim", [](ordered_json& c) { c["nbf"] = kIssuedAt; }},
      {"a missing claim", [](ordered_json& c) { c.erase("nonce"); }},
      {"another audience", [](ordered_json& c) { c["aud"] = "morvane-cli"; }},
      {"issuer with a trailing slash", [](ordered_json& c) { c["iss"] = std::string(kServer) + "/"; }},
      {"web-app origin with a trailing slash", [](ordered_json& c) { c["origin"] = std::string(kApp) + "/"; }},
      {"another user", [](ordered_json& c) { c["sub"] = "44444444-4444-4444-8444-444444444445"; }},
      {"user in upper case", [](ordered_json& c) { c["sub"] = "44444444-4444-4444-8444-44444444444A"; }},
      {"installation without hyphens", [](ordered_json& c) { c["installation_id"] = "66666666666646668666666666666666"; }},
      {"nil boot id", [](ordered_json& c) { c["boot_id"] = "00000000-0000-0000-0000-000000000000"; }},
      {"team id as null", [](ordered_json& c) { c["team_id"] = nullptr; }},
      {"task update id", [](ordered_json& c) { c["task_public_id"] = "tu_AAAAAAAAAAAAAAAA"; }},
      {"another action", [](ordered_json& c) { c["action"] = "open_task"; }},
      {"host in other letter case", [](ordered_json& c) { c["host"] = "Codex"; }},
      {"unknown host", [](ordered_json& c) { c["host"] = "vim"; }},
      {"nonce of 44 characters", [](ordered_json& c) { c["nonce"] = Base64URL(std::string(32, 'n')) + "A"; }},
      {"padded nonce", [](ordered_json& c) { c["nonce"] = Base64URL(std::string(32, 'n')) + "="; }},
      {"nonce of 31 bytes", [](ordered_json& c) { c["nonce"] = Base64URL(std::string(31, 'n')); }},
      {"nonce of 33 bytes", [](ordered_json& c) { c["nonce"] = Base64URL(std::string(33, 'n')); }},
      {"iat as a string", [](ordered_json& c) { c["iat"] = std::to_string(kIssuedAt); }},
      {"negative iat", [](ordered_json& c) { c["iat"] = -1; }},
      {"exp equal to iat", [](ordered_json& c) { c["exp"] = kIssuedAt; }},
      {"a lifetime of 61 s", [](ordered_json& c) { c["exp"] = kIssuedAt + 61; }},
  };
  for (const Case& c : cases) {
    ordered_json claims = Claims();
    c.edit(claims);
    EXPECT_FALSE(Passes(Token(claims))) << c.name;
  }
  // Literals the JSON writer would never produce.
  const std::string json = Claims().dump();
  const std::string iat = "\"iat\":" + std::to_string(kIssuedAt);
  // These are edits to the text, signed as they stand. A fraction of .0 or an exponent of e0
  // leaves the value of iat the same and is still refused, as are a leading zero, a repeated host
  // and a second value after the claims.
  for (const std::string& bent : {Replaced(json, iat, iat + ".0"), Replaced(json, iat, iat + "e0"),
                                  Replaced(json, iat, "\"iat\":0" + std::to_string(kIssuedAt)),
                                  Replaced(json, "\"host\":\"codex\"", "\"host\":\"codex\",\"host\":\"codex\""),
                                  json + " {}"}) {
    EXPECT_FALSE(Passes(Token(std::string_view(bent)))) << bent;
  }
  // White space in the payload is fine, unlike in the header: the claims are parsed, not compared
  // byte by byte.
  EXPECT_TRUE(Passes(Token(std::string_view(Replaced(json, "{", "{ \n")))));
}

// The end is exclusive and the start inclusive. The token expires at 60 seconds, so with leeway it
// passes until 1 ms before 65 and fails at 65. It passes from exactly 5 seconds before issue and
// fails 1 ms earlier.
TEST_F(VerifierTest, TheTimeWindowHasFiveSecondsOfLeewayEitherSide) {
  const std::string token = Token(Claims());
  const auto seconds = [](std::int64_t s) { return std::chrono::nanoseconds(std::chrono::seconds(s)); };
  struct Case {
    std::chrono::nanoseconds now;
    bool passes;
  };
  const Case cases[] = {
      {seconds(kIssuedAt + 65) - std::chrono::milliseconds(1), true},
      {seconds(kIssuedAt + 65), false},
      {seconds(kIssuedAt - 5), true},
      {seconds(kIssuedAt - 5) - std::chrono::milliseconds(1), false},
  };
  for (const Case& c : cases) {
    SetTime(c.now);
    EXPECT_EQ(Passes(token), c.passes) << c.now.count();
  }
}

TEST(NewVerifier, RefusesABadConfiguration) {
  const uuid::UUID user = uuid::Parse(kUser).value();
  const Keyring ring{{"launch-testkeys", PublicKey{}}};
  struct Case {
    VerifierConfig config;
    const base::Sentinel* want;
  };
  // The first four are faults of the settings: a slash after the server's origin, a capital letter
  // in the app's host name, a nil user and a ring without keys. The last three concern a key's
  // name, which may not be empty, contain a NUL byte or be invalid UTF-8, and give the keyring
  // error instead.
  const Case cases[] = {
      {{"https://api.morvane.test/", kApp, user, ring, nullptr}, &kErrInvalidConfiguration},
      {{kServer, "https://App.morvane.test", user, ring, nullptr}, &kErrInvalidConfiguration},
      {{kServer, kApp, uuid::UUID(), ring, nullptr}, &kErrInvalidConfiguration},
      {{kServer, kApp, user, {}, nullptr}, &kErrInvalidConfiguration},
      {{kServer, kApp, user, {{"", PublicKey{}}}, nullptr}, &kErrInvalidKeyring},
      {{kServer, kApp, user, {{std::string("a\0b", 3), PublicKey{}}}, nullptr}, &kErrInvalidKeyring},
      {{kServer, kApp, user, {{"\xff", PublicKey{}}}, nullptr}, &kErrInvalidKeyring},
  };
  for (const Case& c : cases) {
    auto made = Verifier::New(c.config);
    ASSERT_FALSE(made.ok());
    EXPECT_TRUE(made.error().Is(*c.want)) << made.error().message();
  }
  // The same settings without a fault are accepted, also with a null clock, so the null clock in
  // the cases above is not what gets them refused.
  EXPECT_TRUE(Verifier::New({kServer, kApp, user, ring, nullptr}).ok());
}

}  // namespace
}  // namespace launchcap
