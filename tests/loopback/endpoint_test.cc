// The launch endpoint over a real loopback socket, written to byte for byte: the preflight and the
// launch as a browser sends them, every refusal the one 403, single use of a token, the answers
// of the resolver and the launcher, and a Close that leaves no request behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "loopback/endpoint_fixture.h"
#include "loopback/loopback.h"
#include "loopback/raw_client.h"
#include "platform/error.h"
#include "platform/executable.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "support/status.h"
#include "support/wait.h"
#include "support/wine.h"

namespace loopback {
namespace {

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
// client as the start of its next answer. Like every refusal it ends the connection, so the
// preflight behind it is never answered.
TEST_F(EndpointTest, AHeadRequestIsRefusedWithoutABodyAndEndsItsConnection) {
  auto connection = platform::ConnectLoopback(port());
  ASSERT_TRUE(connection.ok());
  const std::string head = Head("HEAD", "/v1/launch", Host(), {"Origin: " + std::string(kApp)});
  ASSERT_TRUE(connection->WriteAll(head + Preflight(), loopback_test::Later()).ok());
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
  EXPECT_NE(first.find("\r\nConnection: close"), std::string::npos) << first;
  EXPECT_EQ(received.substr(first_end + 4), "") << received;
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
  EXPECT_OK(served_);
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

// Launches of one task that come while its host is being started wait for that start and are
// answered as it is: none starts the host again (the root's lock would refuse each of them). A
// start that failed because its own client went away answers nobody else: the launch still
// waiting runs its own.
TEST_F(EndpointTest, LaunchesOfOneTaskAtOnceAreAnsweredAsTheFirst) {
  struct Row {
    const char* what;
    bool first_leaves;  // the first launch's client goes away instead
    bool started;       // the held start's outcome
    int second_status;
    std::size_t launches;
  };
  const Row rows[] = {
      {"the host started", false, true, 200, 1},
      {"the start refused", false, false, 403, 1},
      {"the first client gone", true, false, 200, 2},
  };
  launcher_->one_at_a_time = true;
  for (const Row& row : rows) {
    std::size_t launches_before = 0;
    int waits_before = 0;
    {
      std::lock_guard lock(launcher_->mu);
      launches_before = launcher_->requests.size();
      waits_before = waits_for_start_;
      launcher_->let_go = false;
    }
    launcher_->hold = true;
    auto first = platform::ConnectLoopback(port());
    ASSERT_OK(first);
    ASSERT_OK(first->WriteAll(Post(Body(Mint())), loopback_test::Later()));
    ASSERT_TRUE(launcher_->WaitFor([&] { return launcher_->requests.size() == launches_before + 1; })) << row.what;
    launcher_->hold = false;
    RawResponse second;
    std::thread second_client([&] { second = Exchange(port(), Post(Body(Mint()))); });
    // The second launch waits for the first's start (or, were it to start the host itself, is
    // refused at once).
    EXPECT_TRUE(launcher_->WaitFor([&] {
      return waits_for_start_ > waits_before || launcher_->requests.size() > launches_before + 1;
    })) << row.what;
    RawResponse first_answer;
    if (row.first_leaves) {
      first = platform::TcpConnection();
    } else {
      launcher_->LetGo(row.started ? base::Ok() : base::Status(base::Error::New("no host")));
      first_answer = loopback_test::ReadResponse(*first);
    }
    second_client.join();
    if (!row.first_leaves) {
      EXPECT_EQ(first_answer.status, row.started ? 200 : 403) << row.what;
    }
    EXPECT_EQ(second.status, row.second_status) << row.what;
    std::lock_guard lock(launcher_->mu);
    EXPECT_EQ(launcher_->requests.size(), launches_before + row.launches) << row.what;
  }
}

// A connection carries a few requests and then ends: its last answer says so, and what its client
// pipelined behind it is not answered.
TEST_F(EndpointTest, AConnectionEndsAfterItsLastAnswer) {
  auto connection = platform::ConnectLoopback(port());
  ASSERT_OK(connection);
  std::string preflights;
  for (int i = 0; i < kRequestsPerConnection + 3; ++i) preflights += Preflight();
  ASSERT_OK(connection->WriteAll(preflights, loopback_test::Later()));
  std::string received;
  char chunk[4096];
  for (auto n = connection->Read(chunk, loopback_test::Later()); n.ok() && *n > 0;
       n = connection->Read(chunk, loopback_test::Later())) {
    received.append(chunk, *n);
  }
  std::vector<std::string> heads;
  for (std::size_t start = 0, end; (end = received.find("\r\n\r\n", start)) != std::string::npos; start = end + 4) {
    heads.push_back(received.substr(start, end - start));
  }
  ASSERT_EQ(heads.size(), static_cast<std::size_t>(kRequestsPerConnection)) << received;
  for (std::size_t i = 0; i < heads.size(); ++i) {
    EXPECT_TRUE(heads[i].starts_with("HTTP/1.1 204 ")) << heads[i];
    const bool closes = heads[i].find("\r\nConnection: close") != std::string::npos;
    EXPECT_EQ(closes, i + 1 == heads.size()) << heads[i];
  }
}

// A client the process had no descriptor for, while it waited to be taken or while it was set up,
// is refused alone: serving goes on, and the next client is answered.
TEST_F(EndpointTest, ServingGoesOnAfterTheDescriptorTableWasFull) {
  for (const std::string step : {"accept", "set up"}) {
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
// The flood's connections wait for their requests, or for their answers to be taken; they must
// not reach a time limit before the test looks at them, however slow the machine. A connection
// that waits gives way at once, so that the test sees which ones do.
// The endpoint counts the connections it has taken, so that a test can tell a client it has not
// come to yet from one it closed.
class EndpointFloodTest : public EndpointTest {
 protected:
  EndpointFloodTest() {
    wire_.head_timeout = wire_.idle_timeout = wire_.write_timeout = std::chrono::minutes(10);
    max_connections_ = 64;
    grace_ = std::chrono::milliseconds(0);
    listen_.fail_call = [this](std::string_view call) {
      if (call == "set up") {
        std::lock_guard lock(taken_mu_);
        ++taken_;
        taken_cv_.notify_all();
      }
      return 0;
    };
  }
  bool WaitUntilTaken(int connections) {
    std::unique_lock lock(taken_mu_);
    const bool taken = support::WaitUntil(lock, taken_cv_, [&] { return taken_ == connections; }, "the connections taken");
    EXPECT_TRUE(taken) << taken_ << " of " << connections << " taken";
    return taken;
  }
  bool WaitUntilTakenAtLeast(int connections) {
    std::unique_lock lock(taken_mu_);
    const bool taken = support::WaitUntil(lock, taken_cv_, [&] { return taken_ >= connections; }, "the connections taken");
    EXPECT_TRUE(taken) << taken_ << " of " << connections << " taken";
    return taken;
  }

 private:
  std::mutex taken_mu_;
  std::condition_variable taken_cv_;
  int taken_ = 0;
};

// An endpoint of few slots, which a test fills with few clients.
class EndpointThreeSlotTest : public EndpointFloodTest {
 protected:
  EndpointThreeSlotTest() { max_connections_ = 3; }
};

// The same, where a connection just taken or just answered keeps its slot for as long as a test
// may take to send its request.
class EndpointGraceTest : public EndpointThreeSlotTest {
 protected:
  EndpointGraceTest() { grace_ = std::chrono::minutes(10); }
  void ExpectALaunchAfterMoreClientsThanSlots(bool preflight_first);
  void ExpectALaunchThroughFloodClients(const std::vector<std::string>& as, const std::string& mode);
};

TEST_F(EndpointFloodTest, AFloodOfConnectionsClosesTheOldestWaitingOnesAndALaunchStillGetsThrough) {
  launcher_->hold = true;
  RawResponse held;
  std::jthread held_client([&] { held = Exchange(port(), Post(Body(Mint()))); });
  // However the test ends, the endpoint closes before the held client is joined: closing ends the
  // held launch, and with it the client's wait.
  const std::unique_ptr<Server, void (*)(Server*)> close_first(server_.get(), [](Server* server) {
    base::ConsumeError(server->Close());
  });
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
  // Every one of them taken (and the oldest closed) before the launch comes.
  ASSERT_TRUE(WaitUntilTaken(1 + kFlood));
  fakeservice::LaunchClaims second = Claims();
  second.task_public_id = "t_BBBBBBBBBBBBBBBB";
  EXPECT_EQ(Exchange(port(), Post(Body(Mint(second)))).status, 200);
  // The oldest waiting ones were closed without an answer (kept, each would get the refusal of a
  // head cut short once its time is up): their clients read the end, or a reset, at once.
  for (int i = 0; i <= kClosed; ++i) {
    char byte;
    auto read = flood[i].Read(std::span<char>(&byte, 1), std::chrono::steady_clock::now() + support::kWaitBound);
    EXPECT_TRUE(read.ok() ? *read == 0 : !read.error().Is(platform::kSocketTimeout)) << i;
  }
  EXPECT_FALSE(launcher_->saw_cancel);
  EXPECT_TRUE(server_->Close().ok());
  held_client.join();
  EXPECT_TRUE(launcher_->saw_cancel);
  ASSERT_EQ(launcher_->requests.size(), 2u);
  EXPECT_EQ(launcher_->requests[1].binding.key.task_public_id, "t_BBBBBBBBBBBBBBBB");
}

// The attack of a local process that needs no token: every slot taken by a client that pipelines
// requests (refused ones, or the preflight a browser sends) and never reads an answer.
TEST_F(EndpointFloodTest, ClientsThatPipelineRequestsAndNeverReadKeepNoSlotFromALaunch) {
  std::string refused;
  std::string preflights;
  for (int i = 0; i < 300; ++i) {
    refused += Head("GET", "/", Host(), {});
    preflights += Preflight();
  }
  std::vector<platform::TcpConnection> flood;
  for (int i = 0; i < 64; ++i) {
    auto connection = platform::ConnectLoopback(port());
    ASSERT_OK(connection);
    // A refused client may find its connection closed before it has sent all it meant to.
    base::ConsumeError(connection->WriteAll(i % 2 == 0 ? refused : preflights, loopback_test::Later()));
    flood.push_back(std::move(connection).value());
  }
  EXPECT_EQ(Exchange(port(), Post(Body(Mint()))).status, 200);
  EXPECT_EQ(launcher_->requests.size(), 1u);
}

// A refusal ends its connection, which then gives its slot to a new client before one that is
// still waiting for its request, however much older that one is.
TEST_F(EndpointThreeSlotTest, ARefusedConnectionGivesItsSlotBeforeOneWaitingForItsRequest) {
  auto waiting = platform::ConnectLoopback(port());
  ASSERT_OK(waiting);
  ASSERT_OK(waiting->WriteAll("OPTIONS /v1/launch HTTP/1.1\r\n", loopback_test::Later()));
  std::vector<platform::TcpConnection> refused;
  for (int i = 0; i < 2; ++i) {
    auto connection = platform::ConnectLoopback(port());
    ASSERT_OK(connection);
    // More of the same follows the refused request, as from a client that pipelines them.
    ASSERT_OK(connection->WriteAll(Head("GET", "/", Host(), {}) + "GET / HTTP/1.1\r\n", loopback_test::Later()));
    const RawResponse answer = loopback_test::ReadResponse(*connection);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.Values("Connection"), std::vector<std::string>{"close"});
    // The end of the answers: the server has nothing more to say on it.
    char byte;
    auto end = connection->Read(std::span<char>(&byte, 1), loopback_test::Later());
    EXPECT_TRUE(end.ok() && *end == 0);
    refused.push_back(std::move(connection).value());
  }
  EXPECT_EQ(Exchange(port(), Post(Body(Mint()))).status, 200);
  // The oldest connection is still served.
  std::vector<std::string> rest = PreflightLines();
  rest.insert(rest.begin(), "Host: " + Host());
  std::string tail;
  for (const std::string& line : rest) tail += line + "\r\n";
  ASSERT_OK(waiting->WriteAll(tail + "\r\n", loopback_test::Later()));
  EXPECT_EQ(loopback_test::ReadResponse(*waiting).status, 204);
}

// Clients that send requests but never take the answers: each connection is answered a few times
// and then ends (were its client to hold every answer back, the endpoint would wait to write the
// next one, and that wait would give way to a new client), so their slots go to a launch.
TEST_F(EndpointThreeSlotTest, ClientsThatDoNotTakeTheirAnswersGiveTheirSlotsToALaunch) {
  std::vector<platform::TcpConnection> stalled;
  for (int i = 0; i < 3; ++i) {
    auto connection = platform::ConnectLoopback(port());
    ASSERT_OK(connection);
    stalled.push_back(std::move(connection).value());
  }
  std::string preflights;
  for (int i = 0; i < 1000; ++i) preflights += Preflight();
  // Sends until the endpoint has taken nothing for two seconds, or has ended every connection:
  // then it is, most likely, writing answers the clients do not take, or done with them. Bounded:
  // far more than any connection holds.
  std::vector<std::size_t> offsets(stalled.size());
  std::vector<bool> ended(stalled.size());
  std::size_t sent = 0;
  for (int unchanged = 0; unchanged < 400 && sent < (std::size_t{256} << 20);) {
    std::size_t now = 0;
    for (std::size_t i = 0; i < stalled.size(); ++i) {
      if (ended[i]) continue;
      auto n = stalled[i].TryWrite(std::string_view(preflights).substr(offsets[i]));
      // The endpoint ended the connection after its last answer.
      if (!n.ok()) {
        ended[i] = true;
        continue;
      }
      offsets[i] = (offsets[i] + *n) % preflights.size();
      now += *n;
    }
    if (std::count(ended.begin(), ended.end(), true) == static_cast<long>(ended.size())) break;
    sent += now;
    unchanged = now == 0 ? unchanged + 1 : 0;
    if (now == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Waiting to write for good, or ended, the clients' connections give way to the launch (one
  // still answering keeps the launch waiting only until it is done).
  EXPECT_EQ(Exchange(port(), Post(Body(Mint()))).status, 200);
  EXPECT_EQ(launcher_->requests.size(), 1u);
}

// A client that comes while every slot is answering a request waits for the first to be done,
// instead of finding its connection closed: clients that pipeline requests keep every slot
// answering for moments at a time, and a launch arriving in such a moment must still get through.
TEST_F(EndpointThreeSlotTest, AClientArrivingWhileEverySlotIsAnsweringWaitsForASlot) {
  // Three launches (of three tasks) held by the launcher: every slot is answering a request.
  launcher_->hold = true;
  std::vector<platform::TcpConnection> held;
  for (std::size_t i = 1; i <= 3; ++i) {
    auto connection = platform::ConnectLoopback(port());
    ASSERT_OK(connection);
    ASSERT_OK(connection->WriteAll(Post(Body(Mint(ClaimsOfTask(i)))), loopback_test::Later()));
    ASSERT_TRUE(launcher_->WaitFor([&] { return launcher_->requests.size() == i; }));
    held.push_back(std::move(connection).value());
  }
  RawResponse fourth;
  std::thread client([&] { fourth = Exchange(port(), Preflight()); });
  EXPECT_TRUE(WaitUntilTaken(4));
  // The first held launch ends with its client; its slot goes to the waiting one.
  held.front() = platform::TcpConnection();
  client.join();
  EXPECT_EQ(fourth.status, 204);
}

// A launch whose request comes after more clients than there are slots: its connection keeps its
// slot, the last client waits, and the launch is answered.
void EndpointGraceTest::ExpectALaunchAfterMoreClientsThanSlots(bool preflight_first) {
  auto launch = platform::ConnectLoopback(port());
  ASSERT_OK(launch);
  if (preflight_first) {
    ASSERT_OK(launch->WriteAll(Preflight(), loopback_test::Later()));
    ASSERT_EQ(loopback_test::ReadResponse(*launch).status, 204);
  }
  ASSERT_TRUE(WaitUntilTaken(1));
  std::vector<platform::TcpConnection> idle;
  for (int i = 0; i < 3; ++i) {
    auto connection = platform::ConnectLoopback(port());
    ASSERT_OK(connection);
    ASSERT_OK(connection->WriteAll("O", loopback_test::Later()));
    idle.push_back(std::move(connection).value());
  }
  ASSERT_TRUE(WaitUntilTaken(4));
  // A connection the endpoint closed takes no request: the write may fail then.
  base::ConsumeError(launch->WriteAll(Post(Body(Mint())), loopback_test::Later()));
  EXPECT_EQ(loopback_test::ReadResponse(*launch).status, 200);
}

// The attack of a local process that needs no token: clients that each send the first byte of a
// head and nothing more, and open another as soon as the endpoint closes one (`mode` hold); the
// same sending nothing at all (zero); clients that send a launch with a token no key signed and
// close before they are taken (postclose). `as`, when given, runs them as another account. Each of
// them gives way to the next client at once (another account's is closed as it is taken, whatever
// it sent; one gone before it was taken is closed unread), so the endpoint goes through their
// connections, far more than there are clients and slots, without waiting out any admission grace
// (ten minutes here, which no run reaches); and a launch among them is taken in its turn and
// answered.
void EndpointGraceTest::ExpectALaunchThroughFloodClients(const std::vector<std::string>& as, const std::string& mode) {
  constexpr int kClients = 20;
  platform::SpawnOptions options;
  auto self = platform::ExecutablePath();
  ASSERT_OK(self);
  const std::string program = platform::NativePolicy().Join(
      {platform::NativePolicy().Dir(*self), platform::ExecutableFileName("loopback_flood_clients.exe")});
  options.argv = as;
  options.argv.insert(options.argv.end(),
                      {program, std::to_string(port()), std::to_string(kClients), mode, kApp});
  options.program = options.argv.front();
  options.stdout_mode = platform::Stdio::kPipe;
  options.stderr_mode = platform::Stdio::kInherit;
  auto flood = platform::Spawn(options);
  ASSERT_OK(flood);
  std::string said;
  char c = 0;
  while (said.find('\n') == std::string::npos) {
    auto n = flood->stdout_pipe().Read(std::span<char>(&c, 1));
    ASSERT_TRUE(n.ok() && *n == 1) << "the flood ended first: " << said;
    said += c;
  }
  ASSERT_TRUE(said.starts_with("flooding")) << said;
  ASSERT_TRUE(WaitUntilTakenAtLeast(2 * kClients + 3));
  EXPECT_EQ(Exchange(port(), Post(Body(Mint()))).status, 200);
  EXPECT_EQ(launcher_->requests.size(), 1u);
  EXPECT_OK(flood->Kill());
}

TEST_F(EndpointGraceTest, ALaunchGetsThroughOneByteClientsOfThisAccount) {
  ExpectALaunchThroughFloodClients({}, "hold");
}

// The same with the fewest slots the endpoint has, for each way of flooding: the person's own
// clients that send nothing give way once more than a few do, and those gone before they are taken
// hold nothing.
class EndpointThisAccountTest : public EndpointGraceTest, public ::testing::WithParamInterface<std::string> {
 protected:
  EndpointThisAccountTest() { max_connections_ = 8; }
};

TEST_P(EndpointThisAccountTest, ALaunchGetsThroughClientsOfThisAccount) {
  if (GetParam() == "postclose") {
    SKIP_UNDER_WINE("tell a client's end while what it sent before is unread");
  }
  ExpectALaunchThroughFloodClients({}, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Modes, EndpointThisAccountTest, ::testing::Values("hold", "zero", "postclose"));

// Clients of another account hold nothing, not even those that sent nothing yet (which a client of
// the person's own keeps its slot with for the admission grace).
class EndpointOtherAccountTest : public EndpointGraceTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(EndpointOtherAccountTest, ALaunchGetsThroughClientsOfAnotherAccount) {
  constexpr const char* kSetpriv = "/usr/bin/setpriv";
  if (platform::CurrentUserId() != "0" || !platform::Lstat(kSetpriv).ok()) {
    GTEST_SKIP() << "another account's clients run as root through setpriv; this process runs as user "
                 << platform::CurrentUserId();
  }
  ExpectALaunchThroughFloodClients({kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"}, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Modes, EndpointOtherAccountTest, ::testing::Values("hold", "zero", "postclose"));

// On a connection the endpoint has just taken.
TEST_F(EndpointGraceTest, ALaunchOnANewConnectionAfterMoreClientsThanSlotsIsAnswered) {
  ExpectALaunchAfterMoreClientsThanSlots(false);
}

// On a kept connection right after the preflight's answer, as a browser sends it.
TEST_F(EndpointGraceTest, ALaunchAfterItsPreflightAndMoreClientsThanSlotsIsAnswered) {
  ExpectALaunchAfterMoreClientsThanSlots(true);
}

// An endpoint of eight slots where a connection just taken keeps its slot for as long as a test
// may take, and where the test says who owns each client taken: the first `unknown_` ones are of
// an unknown owner, the rest the person's.
class EndpointOwnerTest : public EndpointFloodTest {
 protected:
  EndpointOwnerTest() {
    max_connections_ = 8;
    grace_ = std::chrono::minutes(10);
    owner_of_peer_ = [this](const platform::TcpConnection& client) {
      // A client that means to end before it is taken has ended by the time its owner is asked,
      // and the system no longer tells whose it was.
      if (gone_) {
        support::WaitUntil([&] { return client.PeerEnded(); }, "the client's end");
        return platform::PeerOwner::kUnknown;
      }
      return asked_++ < unknown_ ? platform::PeerOwner::kUnknown : platform::PeerOwner::kCurrentUser;
    };
  }
  // Clients that each send `sent`, the endpoint has taken every one of them.
  std::vector<platform::TcpConnection> Clients(int count, const std::string& sent) {
    std::vector<platform::TcpConnection> clients;
    for (int i = 0; i < count; ++i) {
      auto connection = platform::ConnectLoopback(port());
      EXPECT_OK(connection);
      if (!connection.ok()) break;
      // A client the endpoint closed at once may find what it sends refused.
      if (!sent.empty()) base::ConsumeError(connection->WriteAll(sent, loopback_test::Later()));
      clients.push_back(std::move(connection).value());
      taken_so_far_ += 1;
      EXPECT_TRUE(WaitUntilTaken(taken_so_far_));
    }
    return clients;
  }
  // Whether the endpoint has closed `client` without an answer: it reads the end, or a reset.
  static bool Closed(platform::TcpConnection& client) {
    char byte;
    auto read = client.Read(std::span<char>(&byte, 1), loopback_test::Later());
    return read.ok() ? *read == 0 : !read.error().Is(platform::kSocketTimeout);
  }
  // Whether `client` is still served: its preflight is answered.
  bool Served(platform::TcpConnection& client) {
    if (!client.WriteAll(Preflight(), loopback_test::Later()).ok()) return false;
    return loopback_test::ReadResponse(client).status == 204;
  }

  std::atomic<int> unknown_ = 0;
  std::atomic<bool> gone_ = false;
  std::atomic<int> asked_ = 0;  // by the serving thread alone
  int taken_so_far_ = 0;
};

// A client of an unknown owner that sent its whole launch and ended its side before it was taken
// is closed unread: nothing of its request is answered, refused or spent. With a token of its own,
// that token is still good for the person's launch; with a token signed by another key, nothing is
// refused, as nothing was verified.
TEST_F(EndpointOwnerTest, AClientGoneBeforeItIsTakenIsClosedUnread) {
  SKIP_UNDER_WINE("tell a client's end while what it sent before is unread");
  fakeservice::LaunchClaims claims = Claims();
  claims.task_public_id = "t_BBBBBBBBBBBBBBBB";
  const std::string tokens[] = {
      Mint(),             // the person's
      Mint(claims) + "x"  // whose signature does not hold
  };
  gone_ = true;
  int gone = 0;
  for (const std::string& token : tokens) {
    auto client = platform::ConnectLoopback(port());
    ASSERT_OK(client);
    ASSERT_OK(client->WriteAll(Post(Body(token)), loopback_test::Later()));
    ASSERT_OK(client->Close());
    std::unique_lock lock(closed_unread_mu_);
    ASSERT_TRUE(support::WaitUntil(lock, closed_unread_cv_, [&] { return closed_unread_ == gone + 1; }, "the close"));
    ++gone;
  }
  gone_ = false;
  // The person's launch with the token the first gone client sent.
  EXPECT_EQ(Exchange(port(), Post(Body(tokens[0]))).status, 200);
  EXPECT_EQ(launcher_->requests.size(), 1u);
  EXPECT_EQ(resolver_->keys.size(), 1u);
  std::lock_guard lock(reasons_mu_);
  EXPECT_TRUE(reasons_.empty()) << reasons_.front();
}

// Clients of an unknown owner have four slots of the eight, and give them to the person's clients
// as soon as those need them; those beyond the four are closed as they are taken.
TEST_F(EndpointOwnerTest, ClientsOfAnUnknownOwnerAreFewAndGiveWayToThePersons) {
  unknown_ = 6;
  std::vector<platform::TcpConnection> unknown = Clients(6, "");
  EXPECT_TRUE(Closed(unknown[4]));
  EXPECT_TRUE(Closed(unknown[5]));
  // The person's own fill the other four slots; each of them sends nothing yet.
  std::vector<platform::TcpConnection> own = Clients(4, "");
  // A launch takes the slot of the oldest client of an unknown owner, whose connection closes.
  EXPECT_EQ(Exchange(port(), Post(Body(Mint()))).status, 200);
  EXPECT_TRUE(Closed(unknown[0]));
  EXPECT_TRUE(Served(unknown[1]));
  EXPECT_TRUE(Served(own[0]));
}

// The person's own connections that send nothing keep their slots only while a few do: beyond
// that, the oldest of them gives its slot to a new client, and the newest are still served.
TEST_F(EndpointOwnerTest, ThePersonsSilentConnectionsBeyondAFewGiveWayToALaunch) {
  std::vector<platform::TcpConnection> silent = Clients(8, "");
  EXPECT_EQ(Exchange(port(), Post(Body(Mint()))).status, 200);
  EXPECT_TRUE(Closed(silent[0]));
  EXPECT_TRUE(Served(silent[7]));
  EXPECT_EQ(launcher_->requests.size(), 1u);
}

// What the descriptor limit leaves beside the reserve: at most 64 connections, and below the
// fewest the endpoint serves a launch through a flood with, no endpoint at all.
TEST(EndpointCapTest, ConnectionsKeepTheReserveFreeAndTheEndpointRefusesTooFewOfThem) {
  const std::pair<std::optional<std::size_t>, std::size_t> cases[] = {
      {std::nullopt, 64}, {1'048'576, 64}, {1024, 64}, {120, 64}, {119, 63}, {100, 44}, {64, 8},
  };
  for (const auto& [limit, want] : cases) {
    auto got = MaxConnections(limit);
    ASSERT_OK(got) << limit.value_or(0);
    EXPECT_EQ(*got, want) << limit.value_or(0);
  }
  EXPECT_EQ(SmallestDescriptorLimit(), 64u);
  for (const std::size_t limit : {63, 32, 0}) {
    auto got = MaxConnections(limit);
    ASSERT_FALSE(got.ok()) << limit;
    EXPECT_TRUE(got.error().Is(kErrTooFewDescriptors)) << limit;
    EXPECT_TRUE(got.error().Is(platform::kExhausted)) << limit;
    const std::string& why = got.error().message();
    EXPECT_NE(why.find("limit " + std::to_string(limit) + " "), std::string::npos) << why;
    EXPECT_NE(why.find(" 64 or more"), std::string::npos) << why;
  }
}

}  // namespace
}  // namespace loopback
