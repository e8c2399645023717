// The fake's own machinery, reached over HTTP with a plain client: the idempotency store, the
// control routes the standalone program is steered with, and fault bookkeeping; and the fake's
// own reading of times.
#include "fakeservice/fake_service.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakeservice/service_impl.h"
#include "loopback/raw_client.h"
#include "platform/socket.h"

namespace fakeservice {
namespace {

using nlohmann::json;

// A route that counts how often its work ran, keyed by the Idempotency-Key header.
void AddCounterRoute(FakeService& service, int* runs) {
  // The bare form puts the error code at the top level of the body, which is why the mismatch
  // below reads {"code":...} with no "error" object around it.
  RouteOptions options{ErrorForm::kBare, [](const Request& req) { return req.idempotency_key; }, false};
  // Only a real run of the handler raises the count, so a replayed or refused request leaves it
  // unchanged. The handler keeps the pointer, so the counter must live for as long as requests can
  // arrive.
  service.impl().Route("POST", "/api/test/counter", options, [runs](const Request&, State&) {
    ++*runs;
    return Reply::Json(201, {{"run", *runs}});
  });
}

TEST(FakeService, IdempotencyStoreReplaysAndRefusesAnotherBody) {
  FakeService fake;
  int runs = 0;
  ASSERT_TRUE(fake.Start(nullptr, [&](FakeService& s) { AddCounterRoute(s, &runs); }));
  httplib::Client http("127.0.0.1", fake.port());
  httplib::Headers key{{"Idempotency-Key", "ck_one"}};

  // The first request runs the handler (run 1). The same key and body replays that answer, and the
  // same key with another body is refused with 409. A new key runs it again (run 2), and so does a
  // request without a key (run 3).
  auto first = http.Post("/api/test/counter", key, R"({"a":1})", "application/json");
  auto replay = http.Post("/api/test/counter", key, R"({"a":1})", "application/json");
  auto mismatch = http.Post("/api/test/counter", key, R"({"a":2})", "application/json");
  auto other_key = http.Post("/api/test/counter", {{"Idempotency-Key", "ck_two"}}, R"({"a":2})", "application/json");
  auto no_key = http.Post("/api/test/counter", R"({"a":1})", "application/json");
  ASSERT_TRUE(first && replay && mismatch && other_key && no_key);
  EXPECT_EQ(first->status, 201);
  EXPECT_EQ(replay->status, 201);
  EXPECT_EQ(replay->body, first->body);
  EXPECT_EQ(mismatch->status, 409);
  EXPECT_EQ(mismatch->body, R"({"code":"idempotency_mismatch"})");
  EXPECT_EQ(other_key->body, R"({"run":2})");
  // This body equals the first one, yet it runs afresh: without a key there is nothing to find a
  // stored answer by.
  EXPECT_EQ(no_key->body, R"({"run":3})");
  EXPECT_EQ(runs, 3);
}

// Connections are counted as the server accepts them; one kept open carries any number of
// exchanges, and more clients may keep theirs open than a fixed pool of threads would serve.
TEST(FakeService, CountsConnectionsAndKeepsThemForManyExchanges) {
  FakeService fake;
  ASSERT_TRUE(fake.Start());
  EXPECT_EQ(fake.Connections().accepted, 0);
  httplib::Client kept("127.0.0.1", fake.port());
  // Without keep-alive the client would open a connection for each request, and the count below
  // would be 12 instead of 1.
  kept.set_keep_alive(true);
  for (int i = 0; i < 12; ++i) {
    auto r = kept.Get("/healthz");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(fake.Connections().accepted, 1);

  // The clients stay alive in the vector because destroying one closes its connection. All twelve
  // must be open at once, next to the one in `kept`, which makes the 13 expected below.
  std::vector<std::unique_ptr<httplib::Client>> holders;
  for (int i = 0; i < 12; ++i) {
    holders.push_back(std::make_unique<httplib::Client>("127.0.0.1", fake.port()));
    holders.back()->set_keep_alive(true);
    ASSERT_TRUE(holders.back()->Get("/healthz"));
  }
  EXPECT_EQ(fake.Connections().accepted, 13);
  EXPECT_EQ(fake.Connections().tls_handshakes, 0);
  holders.clear();
  kept.stop();
}

// A client held up between connecting and writing (a loaded machine) for longer than the second
// a kept connection may stay idle still gets its answer.
TEST(FakeService, AnswersAClientThatWritesItsFirstRequestLate) {
  FakeService fake;
  ASSERT_TRUE(fake.Start());
  // Where a connection is handed over at once, the server's idle limit would already run during
  // the sleep below, so the late request could go unanswered for a reason this test is not about.
  if (!fake.Connections().held_for_first_bytes) GTEST_SKIP() << "this system hands out a connection before its first bytes";
  auto connection = platform::ConnectLoopback(fake.port());
  ASSERT_TRUE(connection.ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(connection->WriteAll("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                                   loopback_test::Later()).ok());
  EXPECT_EQ(loopback_test::ReadResponse(*connection).status, 200);
  EXPECT_EQ(fake.Connections().accepted, 1);
}

TEST(FakeService, ControlRoutesSteerTheProgram) {
  FakeService fake;
  ASSERT_TRUE(fake.Start());
  httplib::Client http("127.0.0.1", fake.port());
  // Answers the HTTP status with the parsed body. A failed exchange gives status 0 and a null
  // value, and a body that is not JSON gives a discarded value instead of throwing, so the
  // expectations below report the failure.
  auto post = [&](const std::string& command, const json& args) {
    auto r = http.Post("/__control/" + command, args.dump(), "application/json");
    return r ? std::make_pair(r->status, json::parse(r->body, nullptr, false)) : std::make_pair(0, json());
  };

  EXPECT_EQ(post("fault", {{"method", "GET"}, {"path", "/healthz"}, {"kind", "status"}, {"status", 503}, {"code", "down"}}).first, 200);
  auto faulted = http.Get("/healthz");
  ASSERT_TRUE(faulted);
  EXPECT_EQ(faulted->status, 503);
  // This route answers errors in the wrapped form, with the code inside an "error" object, unlike
  // the bare form of the counter route.
  EXPECT_EQ(faulted->body, R"({"error":{"code":"down"}})");
  EXPECT_EQ(http.Get("/healthz")->status, 200);  // the fault applied once

  // Approval needs a grant that exists, so a device login is begun first and its public id is
  // taken from the answer.
  auto begin = http.Post("/api/device/authorizations",
                         R"({"device_id":"3b7e9a10-52cf-4d8e-a1f4-6c0d2e9b8a77","device_name":"pc","agent_type":"codex"})",
                         "application/json");
  ASSERT_TRUE(begin);
  json grant = json::parse(begin->body);
  auto [status, installation] = post("approve_device", {{"public_id", grant["public_id"]}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(installation["credential"].get<std::string>().substr(0, 3), "ic_");

  auto [log_status, log] = post("requests", json::object());
  EXPECT_EQ(log_status, 200);
  // The two /healthz requests, the faulted one included, and the device login make three, so the
  // login is at index 2.
  ASSERT_EQ(log.size(), 3u);  // control requests are not logged
  EXPECT_EQ(log[2]["path"], "/api/device/authorizations");

  EXPECT_EQ(post("fault", {{"kind", "bogus"}}).first, 400);
  EXPECT_EQ(post("no_such_command", json::object()).first, 400);
  EXPECT_EQ(post("set_time", {{"time", "2026-01-01T00:00:00Z"}}).first, 200);
}

// What a person types at the fake's terminal: a command it does not know is answered with the
// commands it does, each of which it knows; a grant id it never gave out is refused, not approved.
TEST(FakeService, AnUnknownCommandOrGrantIdIsAnsweredWithAnError) {
  // The fake is not started here: Control is called directly and needs no server.
  FakeService fake;
  const std::string unknown = fake.Control("help", json::object()).value("error", "");
  const std::string listed = "; the commands are ";
  ASSERT_EQ(unknown.rfind("unknown command \"help\"" + listed, 0), 0u) << unknown;
  std::vector<std::string> commands;
  // Splits the rest of the message at ", ". For "a, b" the first round takes "a" and moves past
  // the comma and space. The second finds no comma, takes "b" up to the end and sets `at` to the
  // size, which ends the loop.
  for (std::size_t at = unknown.find(listed) + listed.size(); at < unknown.size();) {
    std::size_t comma = unknown.find(", ", at);
    commands.push_back(unknown.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    at = comma == std::string::npos ? unknown.size() : comma + 2;
  }
  // Guards the loop below, which would pass without checking anything if the list came out empty.
  EXPECT_NE(std::find(commands.begin(), commands.end(), "approve_workspace"), commands.end());
  for (const std::string& command : commands) {
    // The commands get no arguments, so an error about those is acceptable; only "unknown command"
    // fails. The is_object check comes first because value() throws on other JSON types, and some
    // commands answer an array, as "requests" does.
    json answer = fake.Control(command, json::object());
    EXPECT_FALSE(answer.is_object() && answer.value("error", "").starts_with("unknown command")) << command;
  }
  for (const char* command : {"approve_device", "deny_device", "approve_workspace", "deny_workspace"}) {
    json answer = fake.Control(command, {{"public_id", "da_wrong"}});
    EXPECT_NE(answer.value("error", "").find("\"da_wrong\""), std::string::npos) << command << " " << answer.dump();
  }
}

TEST(FakeService, FaultsRepeatAsManyTimesAsAsked) {
  FakeService fake;
  ASSERT_TRUE(fake.Start());
  Fault fault = Fault::Status(500, "boom");
  fault.times = 2;
  fake.InjectFault("GET", "/healthz", fault);
  httplib::Client http("127.0.0.1", fake.port());
  EXPECT_EQ(http.Get("/healthz")->status, 500);
  EXPECT_EQ(http.Get("/healthz")->status, 500);
  EXPECT_EQ(http.Get("/healthz")->status, 200);
  // Zero means no limit: the fault stays in force until ClearFaults removes it. The earlier fault
  // is used up by now, so these answers come from the new one alone.
  fault.times = 0;
  fake.InjectFault("GET", "/healthz", fault);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(http.Get("/healthz")->status, 500);
  fake.ClearFaults();
  EXPECT_EQ(http.Get("/healthz")->status, 200);
}

TEST(FakeService, AHoldFaultKeepsRequestsUntilTheTestLetsThemGo) {
  FakeService fake;
  ASSERT_TRUE(fake.Start());
  Fault hold = Fault::Hold();
  hold.times = 2;
  fake.InjectFault("GET", "/healthz", hold);
  // Each call makes its own client, so the threads share no connection. A failed exchange gives 0.
  auto get = [&] {
    httplib::Client http("127.0.0.1", fake.port());
    auto r = http.Get("/healthz");
    return r ? r->status : 0;
  };
  // std::launch::async forces a thread of its own. A deferred call would send nothing until get(),
  // and the wait for two held requests would run out.
  std::future<int> first = std::async(std::launch::async, get);
  std::future<int> second = std::async(std::launch::async, get);
  // Both holds must be taken before the next request is sent. Otherwise that one could take a hold
  // itself and block this thread, which is the one that has to release it.
  ASSERT_TRUE(fake.AwaitHeld(2, std::chrono::seconds(30)));
  EXPECT_EQ(fake.Held(), 2);
  EXPECT_EQ(get(), 200);  // the fault held only two
  // A zero wait that times out shows the first request is still unanswered although a later one
  // has completed.
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  httplib::Client control("127.0.0.1", fake.port());
  auto held = control.Post("/__control/held", "{}", "application/json");
  ASSERT_TRUE(held);
  EXPECT_EQ(json::parse(held->body)["held"], 2);
  ASSERT_TRUE(control.Post("/__control/release_held", "{}", "application/json"));
  EXPECT_EQ(first.get(), 200);
  EXPECT_EQ(second.get(), 200);
  EXPECT_EQ(fake.Held(), 0);
}

TEST(FakeService, IdleOnlyOnceARequestLetGoHasDoneItsWork) {
  // Declared before the fake and so destroyed after it, since the handler keeps a reference. It is
  // atomic because a server thread writes it while this thread reads it.
  std::atomic<int> done{0};
  FakeService fake;
  ASSERT_TRUE(fake.Start(nullptr, [&](FakeService& s) {
    s.impl().Route("POST", "/api/test/work", RouteOptions{}, [&](const Request&, State&) {
      ++done;
      return Reply::Json(200, json::object());
    });
  }));
  fake.InjectFault("POST", "/api/test/work", Fault::Hold());
  std::future<int> posted = std::async(std::launch::async, [&] {
    httplib::Client http("127.0.0.1", fake.port());
    auto r = http.Post("/api/test/work", "{}", "application/json");
    return r ? r->status : 0;
  });
  ASSERT_TRUE(fake.AwaitHeld(1, std::chrono::seconds(30)));
  // A held request counts as being served, so with a zero bound this answers false at once.
  EXPECT_FALSE(fake.AwaitIdle(std::chrono::milliseconds(0)));
  fake.ReleaseHeld();
  ASSERT_TRUE(fake.AwaitIdle(std::chrono::seconds(30)));
  // Read before posted.get(), so that AwaitIdle alone has to guarantee the handler has run.
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(posted.get(), 200);
}

TEST(FakeService, AFaultPathMayLeaveOneSegmentOpen) {
  FakeService fake;
  ASSERT_TRUE(fake.Start(nullptr, [](FakeService& s) {
    s.impl().Route("GET", "/api/test/items/([a-z]+)/state", RouteOptions{}, [](const Request&, State&) {
      return Reply::Json(200, json::object());
    });
  }));
  httplib::Client http("127.0.0.1", fake.port());
  // For items/two/state only the third pattern matches, giving 503 and using that fault up. For
  // items/one/state the first then gives 500, and the repeat finds none left. The second pattern
  // has four segments against the path's five, so it never applies: "*" does not stretch over
  // "two/state".
  fake.InjectFault("GET", "/api/test/*/one/state", Fault::Status(500, "boom"));
  fake.InjectFault("GET", "/api/test/items/*", Fault::Status(500, "boom"));
  fake.InjectFault("GET", "/api/test/items/*/state", Fault::Status(503, "down"));
  EXPECT_EQ(http.Get("/api/test/items/two/state")->status, 503);
  EXPECT_EQ(http.Get("/api/test/items/one/state")->status, 500);
  EXPECT_EQ(http.Get("/api/test/items/one/state")->status, 200);
  EXPECT_EQ(http.Get("/healthz")->status, 200);
}

// The fake reads times with its own code; these are the service's answers, written by hand.
// A saved state set back undoes what came after it, idempotent answers included, and the ids the
// service hands out from then on are the ones it handed out after the save; the log marks the
// requests whose route changes something.
TEST(FakeService, ARestoredStateUndoesWhatCameAfterItsSave) {
  FakeService fake;
  int runs = 0;
  ASSERT_TRUE(fake.Start(nullptr, [&](FakeService& s) { AddCounterRoute(s, &runs); }));
  Installation installation = fake.AddInstallation();
  httplib::Client http("127.0.0.1", fake.port());
  httplib::Headers bearer{{"Authorization", "Bearer " + installation.credential}};
  // EXPECT is used because ASSERT returns without a value, which a lambda returning a string does
  // not allow.
  auto create = [&] {
    auto answer = http.Post("/api/artifacts", bearer, R"({"title":"Site"})", "application/json");
    EXPECT_TRUE(answer && answer->status == 201);
    return answer ? json::parse(answer->body, nullptr, false)["artifact"].value("public_slug", "") : std::string();
  };
  auto count = [&](const std::string& body) {
    auto answer = http.Post("/api/test/counter", {{"Idempotency-Key", "ck_one"}}, body, "application/json");
    return answer ? answer->status : 0;
  };
  // Saved after the installation was added, so its credential still works after the restore.
  std::shared_ptr<const FakeService::SavedState> saved = fake.Save();
  EXPECT_EQ(count(R"({"a":1})"), 201);
  const std::string slug = create();
  ASSERT_FALSE(slug.empty());
  ASSERT_TRUE(http.Post("/api/artifacts/" + slug + "/blobs/negotiate", bearer, R"({"blobs":[]})", "application/json"));

  fake.Restore(*saved);
  EXPECT_EQ(http.Get("/api/artifacts/" + slug, bearer)->status, 404);
  // The same slug comes back because the restore also rewinds what the service makes its ids from.
  EXPECT_EQ(create(), slug);
  // The key is the same but the body differs, so a stored answer that had survived the restore
  // would make this 409.
  EXPECT_EQ(count(R"({"a":2})"), 201);
  // The counter belongs to the test and not to the saved state, so it keeps both runs.
  EXPECT_EQ(runs, 2);

  std::vector<std::string> logged;
  // The request log is not part of a saved state, so it holds the requests from both sides of the
  // restore. The negotiate call is a POST that counts as asking only.
  for (const LoggedRequest& r : fake.Requests()) logged.push_back(r.method + (r.changes ? " changes" : " asks"));
  EXPECT_EQ(logged, (std::vector<std::string>{"POST changes", "POST changes", "POST asks", "GET asks", "POST changes",
                                              "POST changes"}));
}

TEST(FakeService, ReadsTimesAsTheServiceDoes) {
  struct Case {
    const char* text;
    const char* micros;  // null: refused
  };
  // Offsets are subtracted to reach UTC: 18:30 at +08:00 is 10:30Z, and 01:00 at +02:00 falls in
  // the previous year. Fractions are cut to microseconds and not rounded, so .1234567 gives
  // .123456 and .0000009 disappears.
  const Case cases[] = {
      {"2026-05-01T18:30:00.123456789+08:00", "2026-05-01T10:30:00.123456Z"},
      {"2026-05-01T10:00:00.1234567+08:00", "2026-05-01T02:00:00.123456Z"},
      {"2026-05-01T00:30:00-05:30", "2026-05-01T06:00:00Z"},
      {"2026-01-01T01:00:00+02:00", "2025-12-31T23:00:00Z"},
      {"2026-05-01T10:00:00.5Z", "2026-05-01T10:00:00.5Z"},
      {"2026-05-01T10:00:00.0000009Z", "2026-05-01T10:00:00Z"},
      {"2026-05-01T10:00:00.12345678901Z", "2026-05-01T10:00:00.123456Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2023-02-29T00:00:00Z", nullptr},
      {"2026-05-01T24:00:00Z", nullptr},
      {"2026-05-01T10:00:60Z", nullptr},
      {"2026-05-01T10:00:00.Z", nullptr},
      {"2026-05-01T10:00:00", nullptr},
      {"2026-05-01T10:00:00+0800", nullptr},
      {"2026-05-01T10:00:00+24:00", nullptr},
      {"2026-05-01 10:00:00Z", nullptr},
      {"2026-5-01T10:00:00Z", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<WireTime> t = ParseWireTime(c.text);
    ASSERT_EQ(t.has_value(), c.micros != nullptr);
    if (t) {
      EXPECT_EQ(FormatMicros(*t), c.micros);
    }
  }
  EXPECT_TRUE(ParseWireTime("0001-01-01T00:00:00Z")->IsZeroTime());
  // The zero time is an instant, not a spelling: 08:00 at +08:00 is midnight UTC.
  EXPECT_TRUE(ParseWireTime("0001-01-01T08:00:00+08:00")->IsZeroTime());
  // One nanosecond is lost when formatting to microseconds, yet it still counts here, so the
  // parsed value must keep it.
  EXPECT_FALSE(ParseWireTime("0001-01-01T00:00:00.000000001Z")->IsZeroTime());
}

}  // namespace
}  // namespace fakeservice
