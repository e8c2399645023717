// The platform's transport against the fake service: its framing rules (no redirects, no
// decompression, the body cap, header refusal) and its bounds (time-out, cancellation), over
// plain HTTP and over TLS with a generated CA reached through a canonical origin.
#include "apiclient/transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakeservice/fake_service.h"
#include "fixture.h"
#include "platform/socket.h"
#include "support/status.h"
#include "support/temp_dir.h"
#include "support/wine.h"
#include "support/wait.h"

namespace apiclient {
namespace {

using namespace std::chrono_literals;
using fakeservice::Fault;

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake_.Start()); }

  TransportRequest Get(const std::string& path) {
    TransportRequest r;
    r.method = "GET";
    r.url = fake_.origin() + path;
    r.headers = {{"Accept", "application/json"}};
    return r;
  }

  fakeservice::FakeService fake_;
  std::shared_ptr<const Transport> transport_ = testing::LoopbackTransport();
  base::Context ctx_ = base::Context::Background();
};

TEST_F(TransportTest, SendsHeadersInOrderAndNothingOfItsOwn) {
  TransportRequest r = Get("/api/device/token");
  r.method = "POST";
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = R"({"public_id":"x"})";
  auto resp = transport_->Do(ctx_, r);
  ASSERT_OK(resp);
  EXPECT_EQ(resp->status, 404);
  auto log = fake_.Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].body, R"({"public_id":"x"})");
  EXPECT_EQ(log[0].Header("Accept"), "application/json");
  EXPECT_FALSE(log[0].HasHeader("Accept-Encoding"));
  EXPECT_FALSE(log[0].HasHeader("Expect"));
}

TEST_F(TransportTest, GetWithoutAcceptOrBodySendsNeither) {
  TransportRequest r = Get("/healthz");
  r.headers.clear();
  ASSERT_TRUE(transport_->Do(ctx_, r).ok());
  auto log = fake_.Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(log[0].HasHeader("Accept"));
  EXPECT_FALSE(log[0].HasHeader("Content-Type"));
}

TEST_F(TransportTest, RedirectIsReturnedNotFollowed) {
  fake_.InjectFault("GET", "/healthz", Fault::Of(Fault::Kind::kRedirect));
  auto resp = transport_->Do(ctx_, Get("/healthz"));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->Header("location"), "/elsewhere");
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

TEST_F(TransportTest, CompressedAnswerIsLeftCompressed) {
  fake_.InjectFault("GET", "/healthz", Fault::Of(Fault::Kind::kGzip));
  auto resp = transport_->Do(ctx_, Get("/healthz"));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->Header("Content-Encoding"), "gzip");
  ASSERT_GE(resp->body.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(resp->body[0]), 0x1f);  // gzip magic, not JSON
}

TEST_F(TransportTest, BodyIsReadUpToTheCapPlusOneByte) {
  const std::string body(1000, 'x');
  struct Case {
    std::size_t cap;
    std::size_t kept;
    bool over;
  } cases[] = {{1000, 1000, false}, {999, 1000, true}, {10, 11, true}, {0, 1, true}};
  for (const auto& c : cases) {
    fake_.InjectFault("GET", "/healthz", Fault::Raw(200, body, "text/plain"));
    TransportRequest r = Get("/healthz");
    r.max_response_bytes = c.cap;
    auto resp = transport_->Do(ctx_, r);
    ASSERT_OK(resp) << c.cap;
    EXPECT_EQ(resp->body.size(), c.kept) << c.cap;
    EXPECT_EQ(resp->over_cap, c.over) << c.cap;
    EXPECT_EQ(resp->status, 200);
  }
}

TEST_F(TransportTest, ControlBytesInHeadersAreRefusedBeforeSending) {
  const std::vector<HeaderField> bad[] = {
      {{"X-A", "a\r\nX-Injected: 1"}}, {{"X-A", "a\nb"}},      {{"X-A", std::string("a\0b", 3)}},
      {{"X-A", "a\x01"}},              {{"X-A", "a\x7f"}},      {{"X A", "v"}},
      {{"X-A:", "v"}},                 {{"", "v"}},             {{"X\r\nY", "v"}},
  };
  for (const auto& headers : bad) {
    TransportRequest r = Get("/healthz");
    r.headers = headers;
    auto resp = transport_->Do(ctx_, r);
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(resp.error().Is(kInvalidHeader));
  }
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_TRUE(ValidateHeaders({{"X-Tab", "a\tb"}, {"X-Utf8", "\xc3\xa9"}}).ok());
}

// A broken answer fails its own exchange only: the next one goes through.
TEST_F(TransportTest, BrokenAnswersAreTransportFailures) {
  for (auto kind : {Fault::Kind::kApplyThenDrop, Fault::Kind::kCutBody}) {
    fake_.InjectFault("GET", "/healthz", Fault::Of(kind));
    auto resp = transport_->Do(ctx_, Get("/healthz"));
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(resp.error().Is(kTransportFailed)) << resp.error().message();
    auto next = transport_->Do(ctx_, Get("/healthz"));
    ASSERT_OK(next);
    EXPECT_EQ(next->status, 200);
  }
}

TEST_F(TransportTest, HungServerIsCutOffByTheTimeout) {
  fake_.InjectFault("GET", "/healthz", Fault::Delay(1h));
  TransportRequest r = Get("/healthz");
  r.timeout = 200ms;
  auto resp = transport_->Do(ctx_, r);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(kTransportFailed));
}

// Without a total time-out an exchange is bounded by its progress: a slow but steady answer
// completes, one that stalls below the speed limit fails.
TEST_F(TransportTest, ATransferIsBoundedByItsSpeedNotByATotal) {
  TransportRequest r = Get("/healthz");
  r.timeout = 0ms;
  r.low_speed = {1, 5s};
  fake_.InjectFault("GET", "/healthz", Fault::Trickle(8, 50ms));
  auto steady = transport_->Do(ctx_, r);
  ASSERT_OK(steady);
  EXPECT_EQ(steady->status, 200);
  EXPECT_NE(steady->body.find("\"contract_version\""), std::string::npos) << steady->body;

  r.low_speed = {1, 1s};
  fake_.InjectFault("GET", "/healthz", Fault::Delay(1h));
  auto stalled = transport_->Do(ctx_, r);
  ASSERT_FALSE(stalled.ok());
  EXPECT_TRUE(stalled.error().Is(kTransportFailed)) << stalled.error().message();
}

TEST_F(TransportTest, ContextDeadlineEndsTheExchangeWithItsOwnError) {
  fake_.InjectFault("GET", "/healthz", Fault::Delay(1h));
  auto resp = transport_->Do(ctx_.WithTimeout(200ms), Get("/healthz"));
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(base::kDeadlineExceeded));
}

TEST_F(TransportTest, CancellationAbortsTheExchange) {
  fake_.InjectFault("GET", "/healthz", Fault::Delay(1h));
  base::Context ctx = ctx_.WithCancel();
  std::thread canceller([&] {
    // Cancel only once the request is being held, so the abort happens mid-exchange (or at once
    // when the wait ran out, so that the failed test ends).
    support::WaitUntil([&] { return !fake_.Requests().empty(); }, "the fake to hold the request");
    ctx.Cancel();
  });
  auto resp = transport_->Do(ctx, Get("/healthz"));
  canceller.join();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(base::kCanceled));
}

// An exchange cancelled once its head came gives up while its read waits for the rest of the
// body: what arrives after must not land in memory handed out since. The cancellation comes from
// another thread, as a call's does, mostly while a read is under way; the body comes in pieces
// half a second apart, its last one five seconds after the head, so that the cancellation is seen
// before it however late a loaded machine runs that thread.
TEST_F(TransportTest, AnExchangeCancelledWhileItsBodyArrivesLeavesNothingBehind) {
  struct HeadSink final : BodySink {
    base::Status Start(int, const std::vector<HeaderField>&) override {
      started = true;
      head.set_value();
      return base::Ok();
    }
    base::Status Write(std::string_view) override { return base::Ok(); }
    std::promise<void> head;
    bool started = false;
  };
  std::vector<std::vector<char>> reused;
  for (int round = 0; round < 20; ++round) {
    fake_.InjectFault("GET", "/healthz", Fault::Trickle(12, 500ms));
    HeadSink sink;
    base::Context ctx = ctx_.WithCancel();
    std::thread canceller([&ctx, head = sink.head.get_future()] {
      head.wait();
      ctx.Cancel();
    });
    auto resp = transport_->Stream(ctx, Get("/healthz"), sink);
    // An exchange that failed before its head lets the canceller go too.
    if (!sink.started) sink.head.set_value();
    canceller.join();
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(resp.error().Is(base::kCanceled)) << resp.error().message();
    // The size of a read buffer, so that the one just let go is handed out again.
    for (int i = 0; i < 4; ++i) reused.emplace_back(64 * 1024, '\0');
  }
  for (const std::vector<char>& block : reused) {
    EXPECT_EQ(std::count(block.begin(), block.end(), '\0'), static_cast<std::ptrdiff_t>(block.size()));
  }
}

TEST_F(TransportTest, AlreadyCancelledContextSendsNothing) {
  base::Context ctx = ctx_.WithCancel();
  ctx.Cancel();
  auto resp = transport_->Do(ctx, Get("/healthz"));
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(base::kCanceled));
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(TransportTest, StreamHandsTheBodyToTheSink) {
  fake_.InjectFault("GET", "/healthz", Fault::Raw(200, std::string(5000, 'b'), "application/octet-stream"));
  testing::CollectingSink sink;
  TransportRequest r = Get("/healthz");
  r.max_response_bytes = 5000;
  auto resp = transport_->Stream(ctx_, r, sink);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(sink.status, 200);
  EXPECT_EQ(sink.bytes, std::string(5000, 'b'));
  EXPECT_TRUE(resp->body.empty());
  EXPECT_FALSE(resp->over_cap);
}

// Exchanges one after another travel on one kept connection; one that is not safe to repeat
// opens a connection of its own, which the next exchanges then reuse.
TEST_F(TransportTest, KeptConnectionsCarryTheExchangesThatMayBeRepeated) {
  SKIP_UNDER_WINE("keep the connections of one WinHTTP session from another's (its pool is the process's)");
  struct Row {
    const char* method;
    bool idempotency_key;
    bool new_connection;
  };
  const Row rows[] = {{"GET", false, false},  {"PUT", false, false},  {"DELETE", false, false},
                      {"POST", true, false},  {"POST", false, true},  {"GET", false, false},
                      {"PATCH", false, true}, {"PATCH", true, false}};
  ASSERT_OK(transport_->Do(ctx_, Get("/healthz")));
  EXPECT_EQ(fake_.Connections().accepted, 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + (row.idempotency_key ? " with an idempotency key" : ""));
    TransportRequest r = Get("/api/nothing/here");
    r.method = row.method;
    if (r.method == "PUT" || r.method == "POST" || r.method == "PATCH") r.body = "{}";
    if (row.idempotency_key) r.headers.push_back({"Idempotency-Key", "ck_same"});
    const std::int64_t before = fake_.Connections().accepted;
    ASSERT_OK(transport_->Do(ctx_, r));
    EXPECT_EQ(fake_.Connections().accepted - before, row.new_connection ? 1 : 0);
  }
}

// Wherever the system pools the connections an exchange leaves (Wine's WinHTTP pools them for
// the whole process), an exchange that is not safe to repeat never goes out on one: the service
// may close it just as the exchange arrives, leaving the exchange's outcome unknown.
TEST_F(TransportTest, AnExchangeNotSafeToRepeatNeverTravelsOnAConnectionLeftOpen) {
  for (const char* method : {"POST", "PATCH"}) {
    SCOPED_TRACE(method);
    ASSERT_OK(transport_->Do(ctx_, Get("/healthz")));
    const std::int64_t before = fake_.Connections().accepted;
    TransportRequest r = Get("/api/nothing/here");
    r.method = method;
    r.body = "{}";
    ASSERT_OK(transport_->Do(ctx_, r));
    EXPECT_EQ(fake_.Connections().accepted - before, 1);
  }
}

// A 204 that announces a body anyway leaves bytes the next answer would be read from: its
// connection is closed rather than kept.
TEST_F(TransportTest, ANoContentAnswerWithABodyIsNotFollowedOnItsConnection) {
  SKIP_UNDER_WINE("close the connections of one WinHTTP session (its pool is the process's)");
  fake_.InjectFault("GET", "/healthz", Fault::Raw(204, R"({"left":"over"})"));
  auto empty = transport_->Do(ctx_, Get("/healthz"));
  ASSERT_OK(empty);
  EXPECT_EQ(empty->status, 204);
  auto next = transport_->Do(ctx_, Get("/healthz"));
  ASSERT_OK(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_NE(next->body.find("\"status\""), std::string::npos) << next->body;
  EXPECT_EQ(fake_.Connections().accepted, 2);
}

// The next client of `listener`, waited for until `deadline`; nothing when none came.
std::optional<platform::TcpConnection> AcceptBefore(platform::TcpListener& listener, platform::SocketDeadline deadline) {
  auto poller = platform::SocketPoller::Open();
  if (!poller.ok()) return std::nullopt;
  while (std::chrono::steady_clock::now() < deadline) {
    auto waiting = poller->Wait(&listener, {}, deadline);
    if (!waiting.ok()) return std::nullopt;
    if (!*waiting) continue;
    auto accepted = listener.Accept();
    if (!accepted.ok()) return std::nullopt;
    if (accepted->has_value()) return std::move(*accepted);
  }
  return std::nullopt;
}

// The request line of the next request read from `connection`, or "" when none came before
// `deadline`. Requests here carry no body.
std::string ReadRequestLine(platform::TcpConnection& connection, platform::SocketDeadline deadline) {
  std::string head;
  char buffer[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto n = connection.Read(buffer, deadline);
    if (!n.ok() || *n == 0) return "";
    head.append(buffer, *n);
  }
  return head.substr(0, head.find("\r\n"));
}

// The service closes a kept connection just as the next exchange goes out on it: it reads the
// request and closes without a word, as a server whose keep-alive time ran out at that moment
// does. Some systems read that as a reset, others as an answer that ended before it began. An
// exchange that may be repeated goes once more, on a new connection, and gets its answer.
TEST(TransportKeptConnection, OneTheServiceClosesAsTheExchangeGoesOutIsReplaced) {
  SKIP_UNDER_WINE("keep one WinHTTP session's connections from another's, so the transport keeps none there");
  auto listener = platform::TcpListener::ListenLoopback();
  ASSERT_OK(listener);
  std::vector<std::string> served;  // "<connection> <request line>", in order
  std::thread service([&] {
    const platform::SocketDeadline deadline = std::chrono::steady_clock::now() + 60s;
    auto answer = [&](platform::TcpConnection& connection, std::string_view body) {
      return connection.WriteAll("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + std::string(body),
                                 deadline);
    };
    auto kept = AcceptBefore(*listener, deadline);
    if (!kept) return;
    served.push_back("1 " + ReadRequestLine(*kept, deadline));
    if (!answer(*kept, "one").ok()) return;
    served.push_back("1 " + ReadRequestLine(*kept, deadline));
    base::ConsumeError(kept->Close());
    auto fresh = AcceptBefore(*listener, deadline);
    if (!fresh) return;
    served.push_back("2 " + ReadRequestLine(*fresh, deadline));
    base::ConsumeError(answer(*fresh, "two"));
    fresh->CloseWrite();
  });
  TransportRequest r;
  r.method = "GET";
  r.url = "http://127.0.0.1:" + std::to_string(listener->port()) + "/healthz";
  std::shared_ptr<const Transport> transport = testing::LoopbackTransport();
  auto first = transport->Do(base::Context::Background(), r);
  auto second = transport->Do(base::Context::Background(), r);
  listener->Close();
  service.join();
  ASSERT_OK(first);
  EXPECT_EQ(first->body, "one");
  ASSERT_OK(second);
  EXPECT_EQ(second->body, "two");
  EXPECT_EQ(served, (std::vector<std::string>{"1 GET /healthz HTTP/1.1", "1 GET /healthz HTTP/1.1",
                                              "2 GET /healthz HTTP/1.1"}));
}

// Threads at once each take a connection of their own; afterwards the pool keeps at most its
// size of them for the exchanges that follow.
TEST_F(TransportTest, ThreadsAtOnceShareTheTransportsPool) {
  SKIP_UNDER_WINE("keep one WinHTTP session's connections from another's, so the transport keeps none there");
  constexpr int kThreads = static_cast<int>(kConnectionPoolSize) + 4;
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 2; ++i) {
          if (!transport_->Do(ctx_, Get("/healthz")).ok()) ++failed;
        }
      });
    }
  }
  EXPECT_EQ(failed, 0);
  const std::int64_t before = fake_.Connections().accepted;
  for (std::size_t i = 0; i < 3 * kConnectionPoolSize; ++i) ASSERT_OK(transport_->Do(ctx_, Get("/healthz")));
  EXPECT_EQ(fake_.Connections().accepted, before);
}

#ifdef MORVANE_TEST_HOOKS
// Over TLS a new connection of the same transport resumes the session of an earlier one.
TEST(TransportTls, NewConnectionsResumeTheSession) {
  SKIP_WITHOUT_FAKE_TLS();
  support::TempDir scratch;
  fakeservice::Options options;
  options.tls = true;
  options.tls_dir = scratch.path();
  fakeservice::FakeService fake(options);
  std::string error;
  ASSERT_TRUE(fake.Start(&error)) << error;
  {
    auto transport = TestTransport({fake.ca_path(), {}});
    TransportRequest r;
    r.method = "GET";
    r.url = fake.origin() + "/healthz";
    ASSERT_OK(transport->Do(base::Context::Background(), r));
    ASSERT_OK(transport->Do(base::Context::Background(), r));
    r.method = "POST";
    r.body = "{}";
    ASSERT_OK(transport->Do(base::Context::Background(), r));
  }
  fakeservice::ConnectionCounts counts = fake.Connections();
  EXPECT_EQ(counts.accepted, 2);
  EXPECT_EQ(counts.tls_handshakes, 2);
  EXPECT_EQ(counts.tls_resumed, 1);
}

TEST(TransportTls, CanonicalOriginReachesTheFakeThroughTheTestConfiguration) {
  SKIP_WITHOUT_FAKE_TLS();
  support::TempDir scratch;
  const std::string& dir = scratch.path();
  fakeservice::Options options;
  options.tls = true;
  options.tls_dir = dir;
  options.tls_names = {"svc.test"};
  options.public_origin = "https://svc.test";
  fakeservice::FakeService fake(options);
  std::string error;
  ASSERT_TRUE(fake.Start(&error)) << error;
  {
    // Its kept connections close with the transport, before the service stops.
    auto transport = TestTransport({fake.ca_path(), {{"svc.test", 443, "127.0.0.1", fake.port()}}});
    TransportRequest r;
    r.method = "GET";
    r.url = "https://svc.test/healthz";
    auto resp = transport->Do(base::Context::Background(), r);
    ASSERT_OK(resp);
    EXPECT_EQ(resp->status, 200);

    // The platform's trust store does not know the throw-away CA.
    auto untrusted = TestTransport({"", {{"svc.test", 443, "127.0.0.1", fake.port()}}})->Do(base::Context::Background(), r);
    EXPECT_FALSE(untrusted.ok());
  }
  fake.Stop();
}
#endif

}  // namespace
}  // namespace apiclient
