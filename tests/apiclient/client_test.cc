// The client core against the fake: construction, the request families' headers and failure
// mapping, redirects, body caps, time-outs, cancellation and the health check.
#include "apiclient/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apiclient/errors.h"
#include "apiclient/pull_records.h"
#include "apiclient/transport.h"
#include "crypto/hash.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/special_files.h"

#include "fixture.h"
#include "jsonio/value.h"
#include "support/bytes_body.h"
#include "support/status.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace apiclient {
namespace {

using namespace std::chrono_literals;
using fakeservice::Fault;
using testing::FakeServiceTest;

// The shape the client accepts: the prefix "ic_" and 43 characters. The construction cases below
// each depart from it.
const std::string kCredential = "ic_" + std::string(43, 'A');
// Also serves as an arbitrary valid id where a call needs one, such as the upload and the lease
// release.
const uuid::UUID kBootID = uuid::Parse("6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f").value();

TEST(ClientConstruction, CredentialIsCheckedBeforeTheBaseURL) {
  // The bad credentials differ from the good one in one respect each: a "+" at the full 43
  // characters, one character too few, or another prefix. The last case has a bad URL as well, and
  // must still report the credential.
  struct Case {
    std::string base_url;
    std::string credential;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"https://svc.test", kCredential, nullptr},
      {"https://svc.test", "ic_" + std::string(42, 'A') + "+", "invalid installation credential"},
      {"https://svc.test", "ic_" + std::string(42, 'A'), "invalid installation credential"},
      {"https://svc.test", "xc_" + std::string(43, 'A'), "invalid installation credential"},
      {"not a url", "ic_short", "invalid installation credential"},
  };
  for (const auto& c : cases) {
    auto client = Client::NewAuthenticated(c.base_url, {}, c.credential);
    if (c.error == nullptr) {
      EXPECT_OK(client) << c.credential;
    } else {
      // Fatal, because error() is read next and a successful result has none.
      ASSERT_FALSE(client.ok());
      EXPECT_EQ(client.error().message(), c.error);
    }
  }
  // The reverse case: with a good credential, the unsupported scheme must be refused with a
  // message of its own.
  auto bad_url = Client::NewAuthenticated("ftp://svc.test", {}, kCredential);
  ASSERT_FALSE(bad_url.ok());
  EXPECT_NE(bad_url.error().message(), "invalid installation credential");
}

// Surrounding spaces and the trailing slash are dropped, while the path prefix stays, so a service
// may live below the root of its host.
TEST(ClientConstruction, BaseURLIsNormalised) {
  auto client = Client::New(" https://svc.test/prefix/ ");
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client->base_url(), "https://svc.test/prefix");
  EXPECT_FALSE(client->authenticated());
}

// A transport that keeps every request and answers each with a 204 carrying a large body, of
// which it reads only what the request allows, as every transport must.
class NoContentTransport final : public Transport {
 public:
  // The lock covers the shared list, since a transport is called through const methods and may
  // serve several threads.
  base::Result<TransportResponse> Do(const base::Context&, const TransportRequest& request) const override {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    // 2 MiB is far more than the largest limit tested, 65,536 bytes, so the request's limit
    // decides how much comes back. A limit of 1 returns a single "x", enough for the daemon family
    // to see that the body was not empty.
    const std::string sent(std::size_t{2} << 20, 'x');
    return TransportResponse{204, {}, sent.substr(0, request.no_content_read_limit), true};
  }
  base::Result<TransportResponse> Stream(const base::Context& ctx, const TransportRequest& request,
                                         BodySink&) const override {
    // Records the request just as Do does and leaves the sink alone, so Last() works whichever
    // method an endpoint uses.
    return Do(ctx, request);
  }
  // Returns a copy made under the lock. At least one request must have been made, since back() on
  // an empty vector is undefined.
  TransportRequest Last() const {
    std::lock_guard lock(mu_);
    return requests_.back();
  }

 private:
  // Mutable, because the transport interface is const and this class still has to record.
  mutable std::mutex mu_;
  mutable std::vector<TransportRequest> requests_;
};

// After a 204 a client reads no more than its endpoint's rule allows: 64 KiB drained in the
// sign-in family, 1,024 bytes in the publish and pull families, one byte in the daemon family
// (which then refuses the body). A blob upload is a large transfer: no total time-out, the
// transfer speed limit instead.
TEST(ClientExchanges, NoContentReadsAndTransferBoundsPerEndpoint) {
  // The test keeps its own reference, so it can ask the transport what was sent after the client
  // has taken the other.
  auto transport = std::make_shared<NoContentTransport>();
  // These values come back in the checks below: 5s as the 5000ms time-out of ordinary calls, 4096
  // as the lowest speed of a transfer.
  HTTPClient http{transport, 5s, {4096, 20s}};
  const Client client = Client::NewAuthenticated("https://svc.test", http, kCredential).value();
  const base::Context ctx = base::Context::Background();
  const std::string slug = "a_AAAAAAAAAAAAAAAA";
  const uuid::UUID id = kBootID;
  const std::string blob = "hello";
  struct Case {
    const char* name;
    std::function<std::string()> call;
    std::string outcome;
    std::size_t read_limit;
    bool transfer;
  } cases[] = {
      {"device cancel", [&] { return testing::Outcome(client.CancelDeviceAuthorization(ctx, "da_x", "ds_y")); }, "ok",
       65'536, false},
      {"blob upload",
       [&] {
         // The upload gets a pointer to this body, so it must live until the call returns. The
         // declared size 5 and the digest both have to fit "hello".
         support::BytesBody body(blob);
         return testing::Outcome(client.UploadBlob(ctx, slug, id, {crypto::Sha256Hex(blob), 5, &body}));
       },
       "ok", 1'024, true},
      {"lease release", [&] { return testing::Outcome(client.ReleaseLease(ctx, slug, {id, id, 1})); }, "ok", 1'024,
       false},
      {"pull cancel",
       [&] {
         return testing::Outcome(client.CancelPull(ctx, slug, "pl_AAAAAAAAAAAAAAAAAAAAAA", std::string(43, 'T')));
       },
       "ok", 1'024, false},
      {"daemon heartbeat", [&] { return testing::Outcome(client.HeartbeatDaemon(ctx, kBootID, 4000)); },
       "invalid daemon API empty response", 1, false},
      {"notification ack", [&] { return testing::Outcome(client.AckNotificationDelivery(ctx, 3)); },
       "invalid daemon API empty response", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call has to come before Last(), which would otherwise return the previous case's
    // request.
    EXPECT_EQ(c.call(), c.outcome);
    const TransportRequest sent = transport->Last();
    EXPECT_EQ(sent.no_content_read_limit, c.read_limit);
    // Zero means no total time-out. A large upload on a slow line may rightly take longer than 5
    // seconds, so the speed limit below bounds it instead; the other calls have it the other way
    // round.
    EXPECT_EQ(sent.timeout, c.transfer ? 0ms : 5000ms);
    EXPECT_EQ(sent.low_speed.bytes_per_second, c.transfer ? 4096u : 0u);
  }
}

using ClientCore = FakeServiceTest;

// An anonymous client fails in the client itself, and the empty request list shows that the
// service was not asked.
TEST_F(ClientCore, PublishFamilyNeedsACredentialAndSendsNothingWithout) {
  auto result = anonymous().RegisterDaemon(ctx_, kBootID, 4000);
  EXPECT_EQ(Text(result), "authenticated Voraveva API client is required");
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(ClientCore, RedirectIsNotFollowedInEitherFamily) {
  fake_.InjectFault("POST", "/api/device/cancel", Fault::Of(Fault::Kind::kRedirect));
  auto cancel = anonymous().CancelDeviceAuthorization(ctx_, "da_x", "ds_y");
  // API() gives null when the error is not an API error, so this must be fatal before the pointer
  // is used.
  ASSERT_NE(API(cancel), nullptr);
  EXPECT_EQ(API(cancel)->status_code, 302);
  EXPECT_EQ(API(cancel)->code, "redirected");

  // The same fault for a call that carries the credential. Following the redirect would take that
  // header to wherever the answer points.
  fake_.InjectFault("POST", "/api/daemon/registrations/heartbeat", Fault::Of(Fault::Kind::kRedirect));
  auto heartbeat = client().HeartbeatDaemon(ctx_, kBootID, 4000);
  ASSERT_NE(API(heartbeat), nullptr);
  EXPECT_EQ(API(heartbeat)->status_code, 302);
  EXPECT_EQ(API(heartbeat)->code, "redirected");
  EXPECT_EQ(fake_.Requests().size(), 2u);  // nothing went to /elsewhere
}

TEST_F(ClientCore, CompressedAnswerIsRefusedNotDecompressed) {
  // The plain call succeeds first, so the refusal after it can only come from the compressed body.
  ASSERT_TRUE(client().RegisterDaemon(ctx_, kBootID, 4000).ok());
  fake_.InjectFault("POST", "/api/daemon/registrations", Fault::Of(Fault::Kind::kGzip));
  EXPECT_EQ(Text(client().RegisterDaemon(ctx_, kBootID, 4000)), "invalid daemon registration response");
  // The client offers no compression, so a compressed answer is one it did not ask for.
  EXPECT_FALSE(fake_.Requests().back().HasHeader("Accept-Encoding"));
}

TEST_F(ClientCore, StrictAnswerOverTheCapIsRefused) {
  std::string page = R"({"aggregated":false,"items":[],"aggregate":null,"delivered_up_to_seq":0,"has_more":false})";
  // Pads the valid page with spaces to exactly 2,162,688 bytes, which is 2 MiB plus 64 KiB. Spaces
  // after a JSON value are allowed, so length is all that separates this body from the one with a
  // further space below.
  std::string padded = page + std::string(2'162'688 - page.size(), ' ');
  fake_.InjectFault("GET", "/api/notifications/delivery", Fault::Raw(200, padded));
  EXPECT_EQ(Text(client().ListNotificationDelivery(ctx_, 0, 50)), "ok");
  fake_.InjectFault("GET", "/api/notifications/delivery", Fault::Raw(200, padded + " "));
  EXPECT_EQ(Text(client().ListNotificationDelivery(ctx_, 0, 50)), "invalid notification delivery response");
}

TEST_F(ClientCore, BrokenExchangeIsRequestFailedInBothFamilies) {
  // Registers the daemon first, so that the heartbeats below have a registration to be counted on.
  ASSERT_TRUE(client().RegisterDaemon(ctx_, kBootID, 4000).ok());
  // One fault loses the whole answer and the other breaks it off part way; a caller must see the
  // same error for both.
  for (auto kind : {Fault::Kind::kApplyThenDrop, Fault::Kind::kCutBody}) {
    fake_.InjectFault("POST", "/api/device/authorizations", Fault::Of(kind));
    auto begin = anonymous().BeginDeviceAuthorization(ctx_, {kBootID, "laptop", "codex"});
    ASSERT_FALSE(begin.ok());
    EXPECT_TRUE(begin.error().Is(kRequestFailed));
    EXPECT_EQ(begin.error().message(), "Voraveva API request failed");

    fake_.InjectFault("POST", "/api/daemon/registrations/heartbeat", Fault::Of(kind));
    auto heartbeat = client().HeartbeatDaemon(ctx_, kBootID, 4000);
    ASSERT_FALSE(heartbeat.ok());
    EXPECT_TRUE(heartbeat.error().Is(kRequestFailed));
  }
  // "Apply then drop": the service did the work although the client saw a failure.
  EXPECT_EQ(fake_.DaemonRegistrations().at(0).heartbeats, 2);
}

TEST_F(ClientCore, HungServiceIsCutOffByTheClientTimeout) {
  // Shares the fixture's transport but sets its own 200ms limit. The fake holds the answer for an
  // hour, so only this limit can end the call in reasonable time.
  auto quick = Client::NewAuthenticated(fake_.origin(), {http_.transport, 200ms}, installation_.credential).value();
  fake_.InjectFault("POST", "/api/notifications/delivery/ack", Fault::Delay(1h));
  auto ack = quick.AckNotificationDelivery(ctx_, 1);
  ASSERT_FALSE(ack.ok());
  EXPECT_TRUE(ack.error().Is(kRequestFailed));
}

TEST_F(ClientCore, CancellationIsTheContextErrorForSignInAndRequestFailedForPublish) {
  fake_.InjectFault("POST", "/api/device/token", Fault::Delay(1h));
  fake_.InjectFault("POST", "/api/notifications/delivery/ack", Fault::Delay(1h));
  // Cancels `ctx` once the fake holds more than `before` requests, so the abort is mid-exchange
  // (or at once when the wait ran out, so that the failed test ends).
  auto cancel_when_held = [this](base::Context ctx, std::size_t before) {
    // The context is captured by copy, yet Cancel() reaches the caller's call, because copies
    // share one state. The returned jthread joins when the calling block ends, so it cannot
    // outlive the test's objects.
    return std::jthread([this, ctx, before] {
      support::WaitUntil([&] { return fake_.Requests().size() > before; }, "the fake to hold the request");
      ctx.Cancel();
    });
  };
  {
    base::Context ctx = ctx_.WithCancel();
    // Zero requests have been made so far, so the cancel waits for the first, which is the poll.
    std::jthread canceller = cancel_when_held(ctx, 0);
    auto poll = anonymous().PollDeviceAuthorization(ctx, "da_x", "ds_y");
    ASSERT_FALSE(poll.ok());
    EXPECT_TRUE(poll.error().Is(base::kCanceled));
  }
  {
    base::Context ctx = ctx_.WithCancel();
    // The poll above is already in the list, so this one waits for a second request. With 0 it
    // could cancel before the acknowledgement was sent.
    std::jthread canceller = cancel_when_held(ctx, 1);
    auto ack = client().AckNotificationDelivery(ctx, 1);
    ASSERT_FALSE(ack.ok());
    EXPECT_TRUE(ack.error().Is(kRequestFailed));
    // This family hides the cancellation, so a caller that needs to tell it from a broken exchange
    // must look at its own context.
    EXPECT_FALSE(ack.error().Is(base::kCanceled));
  }
}

TEST_F(ClientCore, HealthSendsNoCredentialAndReportsStatus) {
  // Made with the authenticated client on purpose: the missing Authorization header below is then
  // a property of the call and not of the client.
  auto health = client().Health(ctx_);
  ASSERT_OK(health);
  EXPECT_EQ(health->status, "ok");
  EXPECT_EQ(health->contract_version, "v1alpha1");
  EXPECT_FALSE(fake_.Requests().back().HasHeader("Authorization"));
  EXPECT_EQ(fake_.Requests().back().Header("Accept"), "application/json");

  // The health check tolerates text after the JSON value, unlike the strict answers of other
  // endpoints.
  fake_.InjectFault("GET", "/healthz", Fault::Raw(200, R"({"status":"ok"} trailing)"));
  EXPECT_EQ(Text(client().Health(ctx_)), "ok");
  fake_.InjectFault("GET", "/healthz", Fault::Status(503, "unavailable"));
  auto refused = client().Health(ctx_);
  EXPECT_EQ(Text(refused), "health endpoint returned HTTP 503");
  // The service answered: its status travels with the error, so the answer is told from none.
  ASSERT_FALSE(refused.ok());
  ASSERT_NE(refused.error().As<APIError>(), nullptr);
  EXPECT_EQ(refused.error().As<APIError>()->status_code, 503);
  fake_.InjectFault("GET", "/healthz", Fault::Raw(200, R"({"status":1})"));
  // rfind with position 0 tests for a prefix: it returns 0 only if the message starts with the
  // text. What follows is the decoder's own wording and is left open.
  EXPECT_EQ(Text(client().Health(ctx_)).rfind("decode health response: ", 0), 0u);

  fake_.InjectFault("GET", "/healthz", Fault::Of(Fault::Kind::kApplyThenDrop));
  auto dropped = client().Health(ctx_);
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().message().rfind("request health endpoint: ", 0), 0u);
  // Other calls withhold the cause of a broken exchange; the health check passes it on.
  EXPECT_TRUE(dropped.error().Is(kTransportFailed));  // the cause stays attached
}

#ifdef MORVANE_TEST_HOOKS
TEST(ClientOverTls, CanonicalOriginWithTheGeneratedCA) {
  // Comes before anything is created, so a build without TLS in the fake leaves the test at once.
  SKIP_WITHOUT_FAKE_TLS();
  // Declared before the service, and so destroyed after it, because the service keeps its TLS
  // files in this directory.
  support::TempDir scratch;
  const std::string& dir = scratch.path();
  fakeservice::Options options;
  options.tls = true;
  options.tls_dir = dir;
  // The certificate name, the public origin and the client's base URL must all name svc.test. The
  // transport below leads that name and port 443 to the fake's real local port, so the client
  // works with the canonical address throughout.
  options.tls_names = {"svc.test"};
  options.public_origin = "https://svc.test";
  fakeservice::FakeService fake(options);
  ASSERT_TRUE(fake.Start());
  {
    // Its kept connections close with the transport, before the service stops.
    HTTPClient http{TestTransport({fake.ca_path(), {{"svc.test", 443, "127.0.0.1", fake.port()}}}), 10s};
    auto client = Client::New("https://svc.test", http).value();
    base::Context ctx = base::Context::Background();
    auto begin = client.BeginDeviceAuthorization(ctx, {kBootID, "laptop", "codex"});
    ASSERT_OK(begin);
    // The link is built from the public origin; the local address and port must not show in it.
    EXPECT_EQ(begin->verification_url, "https://svc.test/activate/" + begin->public_id);
    // Has to come before the poll, which is made once and expects the credential straight away.
    fake.ApproveDevice(begin->public_id);
    auto installation = client.PollDeviceAuthorization(ctx, begin->public_id, begin->device_secret);
    ASSERT_OK(installation);
    // Uses the credential just issued, so the whole path from sign-in to an authenticated call
    // runs over TLS.
    auto authed = Client::NewAuthenticated("https://svc.test", http, installation->credential).value();
    EXPECT_TRUE(authed.RegisterDaemon(ctx, kBootID, 4000).ok());
  }
  // Explicit, after the block above has destroyed the clients and their transport.
  fake.Stop();
}
#endif

}  // namespace
}  // namespace apiclient

namespace apiclient {

// The request families, which endpoint operations are built from, driven directly.
struct ClientTestAccess {
  static base::Result<TransportResponse> PublishRequest(const Client& c, std::string method, std::string_view path,
                                                        std::optional<std::string> body, std::string_view type) {
    // An absent body and an empty one stay distinct here, since the optional is passed on as it
    // is.
    return c.PublishRequest(base::Context::Background(), std::move(method), path, std::move(body), type, 1024);
  }
  static base::Result<TransportResponse> Idempotent(const Client& c, std::string_view key) {
    jsonio::Value record = jsonio::Value::EmptyObject();
    record.Set("title", jsonio::Value::String("<b>"));
    return c.PublishJSONIdempotent(base::Context::Background(), "POST", "/api/test", record, key, 1024);
  }
};

namespace {

using RequestFamilies = testing::FakeServiceTest;

TEST_F(RequestFamilies, PublishFamilyNeedsAnApiPathAndSendsContentTypeOnlyWhenGiven) {
  // This client has a credential, so it is the path outside /api/ that is refused, with the same
  // message as a missing credential.
  EXPECT_EQ(Text(ClientTestAccess::PublishRequest(client(), "GET", "/healthz", std::nullopt, "")),
            "authenticated Voraveva API client is required");
  EXPECT_TRUE(fake_.Requests().empty());

  // With no body and an empty type the header must be left out, not sent empty.
  ASSERT_TRUE(ClientTestAccess::PublishRequest(client(), "GET", "/api/test", std::nullopt, "").ok());
  EXPECT_FALSE(fake_.Requests().back().HasHeader("Content-Type"));
  ASSERT_TRUE(ClientTestAccess::PublishRequest(client(), "PUT", "/api/test", "raw", "application/octet-stream").ok());
  EXPECT_EQ(fake_.Requests().back().Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(fake_.Requests().back().body, "raw");
}

TEST_F(RequestFamilies, IdempotencyKeyIsCheckedBeforeAnythingElse) {
  // The lengths 128 and 129 stand on either side of the limit. The key with a zero byte is given
  // its length, 5, because building it from the literal alone would stop at "ck_" and test another
  // key.
  struct Case {
    std::string key;
    std::string expected;
  } cases[] = {
      {std::string(128, 'k'), "ok"},
      {std::string(129, 'k'), "invalid Voraveva idempotency key"},
      {"", "invalid Voraveva idempotency key"},
      {"ck_\xc3\xa9", "invalid Voraveva idempotency key"},
      {std::string("ck_\0x", 5), "invalid Voraveva idempotency key"},
      // Allowed by the key rule, but a header may not carry it.
      {"ck_a\r\nX-Injected: 1", "create Voraveva API request"},
  };
  for (const auto& c : cases) {
    auto result = ClientTestAccess::Idempotent(client(), c.key);
    // Prints the key's length, since some of the keys hold bytes that do not print.
    EXPECT_EQ(result.ok() ? "ok" : result.error().message(), c.expected) << c.key.size();
  }
  // Only the 128-character key got as far as the service; the line-break key failed while its
  // request was being built.
  ASSERT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(fake_.Requests()[0].Header("Idempotency-Key"), std::string(128, 'k'));
  EXPECT_EQ(fake_.Requests()[0].body, R"({"title":"\u003cb\u003e"})");
  // The key is checked even on a client that could not send.
  EXPECT_EQ(Text(ClientTestAccess::Idempotent(anonymous(), "")), "invalid Voraveva idempotency key");
  // With a valid key the missing credential is reported, which completes the order: key first,
  // then client.
  EXPECT_EQ(Text(ClientTestAccess::Idempotent(anonymous(), "ck_1")), "authenticated Voraveva API client is required");
}

TEST_F(RequestFamilies, OneClientServesManyThreads) {
  std::vector<std::jthread> threads;
  // Counted atomically and checked once at the end, so the threads need no test assertions of
  // their own.
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value, because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] {
      // Each thread registers under its own boot id, so the threads do not all renew one
      // registration.
      const uuid::UUID boot = uuid::NewV4().value();
      for (int round = 0; round < 5; ++round) {
        if (!client().Health(ctx_).ok() || !client().RegisterDaemon(ctx_, boot, 2000 + i).ok()) ++failures;
      }
    });
  }
  // Destroying a jthread joins it, so every round is finished before the count is read.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
}

// A transport every exchange of which breaks with the same error.
class BrokenTransport final : public Transport {
 public:
  // Keeps the error for the object's lifetime and returns it from both methods, so buffered and
  // streamed calls break in the same way.
  explicit BrokenTransport(base::Error error) : error_(std::move(error)) {}
  base::Result<TransportResponse> Do(const base::Context&, const TransportRequest&) const override { return error_; }
  base::Result<TransportResponse> Stream(const base::Context&, const TransportRequest&, BodySink&) const override {
    return error_;
  }

 private:
  base::Error error_;
};

// Every request family withholds why an exchange broke, but for this process running out of
// descriptors for it: a failure its callers report as this machine's, not the service's.
TEST(ExchangeFailures, OnlyRunningOutOfDescriptorsIsPassedOn) {
  const std::string text = "HTTP transport failed: Couldn't connect to server";
  // Both causes have the same text and the transport tag; only the first also carries the
  // exhausted tag. A client that judged by wording would treat them alike and fail one of the
  // cases.
  const std::pair<base::Error, bool> causes[] = {
      {base::Error::Join(kTransportFailed, base::Error::Tagged(platform::kExhausted, text)), true},
      {base::Error::Tagged(kTransportFailed, text), false},
  };
  const base::Context ctx = base::Context::Background();
  for (const auto& [cause, exhausted] : causes) {
    // The address is never contacted, because the transport answers every call with its error.
    auto client = Client::NewAuthenticated("https://example.com", {std::make_shared<BrokenTransport>(cause)}, kCredential);
    ASSERT_OK(client);
    StringDestination blob;
    // One call of each kind, the last of which streams its answer to a destination.
    const base::Error failures[] = {
        client->GetArtifact(ctx, "a_AAAAAAAAAAAAAAAA").error(),
        client->ResolveTask(ctx, "t_AAAAAAAAAAAAAAAA").error(),
        client
            ->DownloadPullBlob(ctx, "a_AAAAAAAAAAAAAAAA", "pl_AAAAAAAAAAAAAAAAAAAAAA", crypto::Sha256Hex("x"),
                               std::string(43, 'T'), 1, blob)
            .error(),
    };
    for (const base::Error& failure : failures) {
      EXPECT_TRUE(failure.Is(kRequestFailed)) << failure.message();
      // The tag must be passed on for the first cause and be absent for the second. The
      // request-failed tag is there in both, so callers that check only for it are unaffected.
      EXPECT_EQ(failure.Is(platform::kExhausted), exhausted) << failure.message();
      // Looks for a piece of the cause's text. It must be missing even when the exhausted tag is
      // passed on: the tag travels, the wording does not.
      EXPECT_EQ(failure.message().find("Couldn't"), std::string::npos) << failure.message();
    }
  }
}

}  // namespace
}  // namespace apiclient
