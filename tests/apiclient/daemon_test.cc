// Daemon registration and notification delivery against the fake: the flows, the input rules
// (nothing sent), strict reading of the answers, and the page and item rules as tables.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "apiclient/readers.h"
#include "fixture.h"
#include "support/status.h"

namespace apiclient {
namespace {

using fakeservice::Fault;
using nlohmann::json;
using testing::FakeServiceTest;
using testing::kNilUUID;
using testing::kTask;
using testing::Outcome;

// Drives the client's daemon and notification calls against the fixture's fake service and
// compares results as the short texts of Outcome. Flow tests let the fake answer by itself. Rule
// tests arm an answer with InjectFault for a method and path and then make the matching call, so
// arming comes first. Item, Page and Aggregate build notification bodies, which the table rows
// then bend. The fixture starts a new fake for each test, so request logs begin empty.
const std::string kBootText = "6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f";
// Has to stay below kBootText: objects in one source file are initialized in the order they are
// written.
const uuid::UUID kDaemonBootID = uuid::Parse(kBootText).value();
const std::string kTeamID = "0d9e8f7a-6b5c-4d3e-8f1a-2b3c4d5e6f70";
const std::string kArtifact = "a_AAAAAAAAAAAAAAAA";
const std::string kInvite = "i_AAAAAAAAAAAAAAAA";

using DaemonRegistrationTest = FakeServiceTest;
using NotificationDelivery = FakeServiceTest;

// Follows one registration through its life. The steps build on each other: the last heartbeat
// gets its 404 because the unregister before it went through.
TEST_F(DaemonRegistrationTest, RegisterHeartbeatUnregister) {
  auto registration = client().RegisterDaemon(ctx_, kDaemonBootID, 4100);
  ASSERT_OK(registration);
  EXPECT_EQ(registration->boot_id, kDaemonBootID);
  EXPECT_EQ(registration->heartbeat_interval, std::chrono::seconds(60));
  auto sent = fake_.Requests().back();
  // The whole body is compared as text, so member order, the lack of spaces and the port as a
  // number are part of the check.
  EXPECT_EQ(sent.body, R"({"boot_id":")" + kBootText + R"(","port":4100})");
  EXPECT_EQ(sent.Header("Authorization"), "Bearer " + installation_.credential);
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");

  // A heartbeat may name a new port. The fake then holds one registration, not two, with 4100
  // replaced by 4200.
  EXPECT_EQ(Outcome(client().HeartbeatDaemon(ctx_, kDaemonBootID, 4200)), "ok");
  ASSERT_EQ(fake_.DaemonRegistrations().size(), 1u);
  EXPECT_EQ(fake_.DaemonRegistrations()[0].port, 4200);

  EXPECT_EQ(Outcome(client().UnregisterDaemon(ctx_, kDaemonBootID)), "ok");
  EXPECT_EQ(fake_.Requests().back().method, "DELETE");
  EXPECT_EQ(fake_.Requests().back().body, R"({"boot_id":")" + kBootText + R"("})");
  // The same heartbeat that passed above now gets 404, so a heartbeat does not create a
  // registration.
  EXPECT_EQ(Outcome(client().HeartbeatDaemon(ctx_, kDaemonBootID, 4200)), "404 not_found");
}

// Ports run from 1024 to 65535, both included; 1023 and 65536 lie one outside. A
// default-constructed UUID is refused as boot id. Each operation has its own error text.
TEST_F(DaemonRegistrationTest, BadInputIsRefusedBeforeSending) {
  EXPECT_EQ(Outcome(client().RegisterDaemon(ctx_, kDaemonBootID, 1023)), "invalid daemon registration input");
  EXPECT_EQ(Outcome(client().RegisterDaemon(ctx_, kDaemonBootID, 65536)), "invalid daemon registration input");
  EXPECT_EQ(Outcome(client().RegisterDaemon(ctx_, uuid::UUID(), 4000)), "invalid daemon registration input");
  EXPECT_EQ(Outcome(client().HeartbeatDaemon(ctx_, kDaemonBootID, 80)), "invalid daemon heartbeat input");
  EXPECT_EQ(Outcome(client().HeartbeatDaemon(ctx_, uuid::UUID(), 4000)), "invalid daemon heartbeat input");
  EXPECT_EQ(Outcome(client().UnregisterDaemon(ctx_, uuid::UUID())), "invalid daemon unregister input");
  // Checked before the two good calls below, which do reach the fake and would fill the log.
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_EQ(Outcome(client().RegisterDaemon(ctx_, kDaemonBootID, 1024)), "ok");
  EXPECT_EQ(Outcome(client().RegisterDaemon(ctx_, kDaemonBootID, 65535)), "ok");
}

// The answer must echo the boot id sent and give 60 seconds, with no member missing, added or
// repeated. An interval of 30 is refused although it is a well-formed number. The upper-case row
// passes, so ids are compared as values and not as text.
TEST_F(DaemonRegistrationTest, RegistrationAnswersAreReadStrictly) {
  // Builds a valid answer and lets the row alter it before it becomes text, so a row departs from
  // a good answer just in what its change does.
  auto answer = [](const std::function<void(json&)>& change) {
    json a = {{"registration", {{"boot_id", kBootText}, {"heartbeat_interval_seconds", 60}}}};
    change(a);
    return a.dump();
  };
  const char* invalid = "invalid daemon registration response";
  struct Case {
    const char* name;
    Fault fault;
    // A good body under status 200 still ends as "200 unknown_error", since 201 is the success
    // status here. A cut body gives the general failure text, not the invalid one.
    std::string expected;
  } cases[] = {
      {"interval 30", Fault::Raw(201, answer([](json& a) { a["registration"]["heartbeat_interval_seconds"] = 30; })), invalid},
      {"other boot id", Fault::Raw(201, answer([](json& a) { a["registration"]["boot_id"] = kTeamID; })), invalid},
      {"extra inner member", Fault::Raw(201, answer([](json& a) { a["registration"]["port"] = 4000; })), invalid},
      {"missing interval", Fault::Raw(201, answer([](json& a) { a["registration"].erase("heartbeat_interval_seconds"); })), invalid},
      {"null registration", Fault::Raw(201, R"({"registration":null})"), invalid},
      {"status 200", Fault::Raw(200, answer([](json&) {})), "200 unknown_error"},
      {"extra member", Fault::Of(Fault::Kind::kExtraKey), invalid},
      {"repeated member", Fault::Of(Fault::Kind::kDuplicateKey), invalid},
      {"trailing data", Fault::Of(Fault::Kind::kTrailingData), invalid},
      {"cut body", Fault::Of(Fault::Kind::kCutBody), "Voraveva API request failed"},
      {"exact code", Fault::Status(409, "conflict"), "409 conflict"},
      {"upper-case id echoed", Fault::Raw(201, answer([](json& a) { a["registration"]["boot_id"] = "6F1C2A4E-8D3B-4C5A-9E7F-0A1B2C3D4E5F"; })), "ok"},
  };
  for (const auto& c : cases) {
    fake_.InjectFault("POST", "/api/daemon/registrations", c.fault);
    EXPECT_EQ(Outcome(client().RegisterDaemon(ctx_, kDaemonBootID, 4000)), c.expected) << c.name;
  }
}

// A heartbeat succeeds on an empty 204, while an empty 200 is an error. The code of an error is
// taken from a body that holds code alone: with a message beside it, or wrapped in an error
// object, the 404 becomes unknown_error.
TEST_F(DaemonRegistrationTest, EmptyAnswersAndErrorBodies) {
  struct Case {
    Fault fault;
    std::string expected;
  } cases[] = {
      {Fault::Raw(404, R"({"code":"not_found"})"), "404 not_found"},
      {Fault::Raw(404, R"({"code":"not_found","message":"no daemon"})"), "404 unknown_error"},
      {Fault::Raw(404, R"({"error":{"code":"not_found"}})"), "404 unknown_error"},
      {Fault::Raw(200, ""), "200 unknown_error"},
      {Fault::Raw(204, ""), "ok"},
  };
  for (const auto& c : cases) {
    fake_.InjectFault("POST", "/api/daemon/registrations/heartbeat", c.fault);
    EXPECT_EQ(Outcome(client().HeartbeatDaemon(ctx_, kDaemonBootID, 4000)), c.expected) << c.fault.body;
  }
  // HTTP gives a 204 no body on the wire, so the one-byte case is checked on the reader.
  TransportResponse with_body{204, {}, "x", false};
  // The status is the right one, so the single byte is what makes the reader refuse the answer.
  EXPECT_EQ(Outcome(internal::RequireEmptyDaemonResponse(with_body)), "invalid daemon API empty response");
}

// Makes an item that passes for mention_user and due_soon: task id set, artifact and invite ids
// null. Other kinds need a change: output_submitted needs an artifact slug, and team_invite needs
// an invite id with the task id set to null.
json Item(std::int64_t seq, const std::string& kind, const std::function<void(json&)>& change = {}) {
  json item = {{"user_seq", seq},       {"team_id", kTeamID},   {"kind", kind},
               {"task_public_id", kTask}, {"task_title", "Fix"}, {"artifact_slug", nullptr},
               {"team_invite_public_id", nullptr}, {"actor", {{"kind", "user"}, {"user_id", nullptr}, {"display_name", "Ana"}}},
               {"payload", {{"x", 1}}},   {"created_at", "2026-12-14T10:00:00Z"}, {"read_at", nullptr}};
  // The default change is an empty std::function, and calling that would throw.
  if (change) change(item);
  return item;
}

// Takes items as a JSON value so that a row can pass null. delivered is not derived from the
// items, which lets a row set it at or past the last sequence.
json Page(json items, std::int64_t delivered, bool has_more) {
  return {{"aggregated", false}, {"items", std::move(items)}, {"aggregate", nullptr},
          {"delivered_up_to_seq", delivered}, {"has_more", has_more}};
}

// Has an empty array for items, with the summary in their place. through and delivered are
// separate so that a row can make them differ: 60 and 60 pass, 60 and 59 do not.
json Aggregate(std::int64_t count, std::int64_t from, std::int64_t through, std::int64_t delivered) {
  return {{"aggregated", true}, {"items", json::array()},
          {"aggregate", {{"count", count}, {"from_user_seq", from}, {"through_user_seq", through}}},
          {"delivered_up_to_seq", delivered}, {"has_more", false}};
}

// With A the sequence asked after and D the delivered_up_to_seq, item sequences must rise
// strictly, start above A and not pass D. While has_more is true, D must be the last item's
// sequence, so that the next call skips nothing: after item 6, D of 6 passes and D of 7 does not.
// Without has_more D may run ahead, as 9 does after item 6 or on an empty page.
TEST_F(NotificationDelivery, PageAndItemRules) {
  const std::int64_t a = 5;  // the after-sequence of every call below
  // A summary passes with a count of 50 and fails with 49. Its range has to start after A and must
  // not end before it starts, D has to equal its end, the items must be empty and has_more must be
  // false.
  struct Case {
    const char* name;
    json page;
    bool ok;
  } cases[] = {
      {"plain page", Page({Item(6, "mention_user"), Item(7, "due_soon")}, 7, false), true},
      {"repeated seq", Page({Item(6, "mention_user"), Item(6, "due_soon")}, 6, false), false},
      {"decreasing seq", Page({Item(7, "mention_user"), Item(6, "due_soon")}, 7, false), false},
      {"seq not after A", Page({Item(5, "mention_user")}, 5, false), false},
      {"seq beyond D", Page({Item(6, "mention_user"), Item(8, "due_soon")}, 7, false), false},
      {"has_more, D past last", Page({Item(6, "mention_user")}, 7, true), false},
      {"has_more, D at last", Page({Item(6, "mention_user")}, 6, true), true},
      {"no more, D past last", Page({Item(6, "mention_user")}, 9, false), true},
      {"empty, D past A", Page(json::array(), 9, false), true},
      {"empty with has_more", Page(json::array(), 9, true), false},
      {"D before A", Page(json::array(), 4, false), false},
      {"items null", Page(nullptr, 5, false), false},
      {"items absent", [] { json p = Page(json::array(), 5, false); p.erase("items"); return p; }(), false},
      {"aggregate on plain page", [] { json p = Page(json::array(), 5, false); p["aggregate"] = {{"count", 50}, {"from_user_seq", 6}, {"through_user_seq", 60}}; return p; }(), false},
      {"aggregated", Aggregate(50, a + 1, 60, 60), true},
      {"aggregated count 49", Aggregate(49, a + 1, 60, 60), false},
      {"aggregated from A", Aggregate(50, a, 60, 60), false},
      {"aggregated through before from", Aggregate(50, 10, 9, 9), false},
      {"aggregated D off", Aggregate(50, a + 1, 60, 59), false},
      {"aggregated with item", [] { json p = Aggregate(50, 6, 60, 60); p["items"].push_back(Item(6, "due_soon")); return p; }(), false},
      {"aggregated has_more", [] { json p = Aggregate(50, 6, 60, 60); p["has_more"] = true; return p; }(), false},
      {"aggregated without aggregate", [] { json p = Aggregate(50, 6, 60, 60); p["aggregate"] = nullptr; return p; }(), false},
      {"offset +08:00", Page({Item(6, "mention_user", [](json& i) { i["created_at"] = "2026-12-14T18:00:00+08:00"; })}, 6, false), false},
      {"read_at offset", Page({Item(6, "mention_user", [](json& i) { i["read_at"] = "2026-12-14T18:00:00-01:00"; })}, 6, false), false},
      {"read_at UTC", Page({Item(6, "mention_user", [](json& i) { i["read_at"] = "2026-12-14T18:00:00.25Z"; })}, 6, false), true},
      {"zero time", Page({Item(6, "mention_user", [](json& i) { i["created_at"] = "0001-01-01T00:00:00Z"; })}, 6, false), false},
      {"no created_at", Page({Item(6, "mention_user", [](json& i) { i.erase("created_at"); })}, 6, false), false},
      {"mention with artifact", Page({Item(6, "mention_user", [](json& i) { i["artifact_slug"] = kArtifact; })}, 6, false), false},
      {"output with artifact", Page({Item(6, "output_submitted", [](json& i) { i["artifact_slug"] = kArtifact; })}, 6, false), true},
      {"output without artifact", Page({Item(6, "output_submitted")}, 6, false), false},
      {"invite", Page({Item(6, "team_invite", [](json& i) { i["task_public_id"] = nullptr; i["team_invite_public_id"] = kInvite; })}, 6, false), true},
      {"invite with task", Page({Item(6, "team_invite", [](json& i) { i["team_invite_public_id"] = kInvite; })}, 6, false), false},
      {"task id with wrong prefix", Page({Item(6, "due_soon", [](json& i) { i["task_public_id"] = kArtifact; })}, 6, false), false},
      {"unknown kind", Page({Item(6, "task_deleted")}, 6, false), false},
      {"no payload", Page({Item(6, "due_soon", [](json& i) { i.erase("payload"); })}, 6, false), false},
      {"null payload", Page({Item(6, "due_soon", [](json& i) { i["payload"] = nullptr; })}, 6, false), true},
      {"nil team", Page({Item(6, "due_soon", [](json& i) { i["team_id"] = kNilUUID; })}, 6, false), false},
      {"extra item member", Page({Item(6, "due_soon", [](json& i) { i["url"] = "x"; })}, 6, false), false},
      {"extra actor member", Page({Item(6, "due_soon", [](json& i) { i["actor"]["avatar"] = "x"; })}, 6, false), false},
      {"extra payload member", Page({Item(6, "due_soon", [](json& i) { i["payload"]["anything"] = {{"goes", 1}}; })}, 6, false), true},
      {"seq as text", Page({Item(6, "due_soon", [](json& i) { i["user_seq"] = "6"; })}, 6, false), false},
  };
  // Item times must be UTC written with Z: 18:00:00+08:00 is the same instant as 10:00:00Z and is
  // still refused, while .25Z passes. The item and its actor accept no unknown member. The payload
  // does, and it may be null but not absent.
  for (const auto& c : cases) {
    fake_.InjectFault("GET", "/api/notifications/delivery", Fault::Raw(200, c.page.dump()));
    auto page = client().ListNotificationDelivery(ctx_, a, 50);
    EXPECT_EQ(Outcome(page), c.ok ? "ok" : "invalid notification delivery response") << c.name;
  }
  // More items than the limit asked for.
  fake_.InjectFault("GET", "/api/notifications/delivery", Fault::Raw(200, Page({Item(6, "due_soon"), Item(7, "due_soon")}, 7, false).dump()));
  // Both items are in order and within D; asking for a limit of 1 is what makes them too many.
  EXPECT_EQ(Outcome(client().ListNotificationDelivery(ctx_, a, 1)), "invalid notification delivery response");
}

// The body is written by hand because a json object keeps one value per key, so dump could not
// produce the second "a".
TEST_F(NotificationDelivery, PayloadRepeatedKeyIsRefusedToo) {
  std::string body = R"({"aggregated":false,"items":[{"user_seq":6,"team_id":")" + kTeamID +
                     R"(","kind":"due_soon","task_public_id":")" + kTask +
                     R"(","payload":{"a":1,"a":2},"created_at":"2026-12-14T10:00:00Z"}],"delivered_up_to_seq":6,"has_more":false})";
  fake_.InjectFault("GET", "/api/notifications/delivery", Fault::Raw(200, body));
  EXPECT_EQ(Outcome(client().ListNotificationDelivery(ctx_, 0, 50)), "invalid notification delivery response");
}

// Reads the feed step by step: fetch, acknowledge, fetch the rest, then meet a burst. The first
// three notifications have the sequences 1, 2 and 3, and the fifty added later run from 4 to 53.
TEST_F(NotificationDelivery, FeedPagesAndAcknowledgement) {
  for (int i = 0; i < 3; ++i) {
    fake_.AddNotification(installation_.user_id, {{"team_id", kTeamID}, {"kind", "task_assignment"},
                                                  {"task_public_id", kTask}, {"task_title", "Ship"},
                                                  {"artifact_slug", nullptr}, {"team_invite_public_id", nullptr},
                                                  {"actor", nullptr}, {"payload", {{"i", i}}}, {"read_at", nullptr}});
  }
  auto first = client().ListNotificationDelivery(ctx_, 0, 2);
  ASSERT_OK(first);
  EXPECT_EQ(fake_.Requests().back().query, "after_seq=0&limit=2");
  EXPECT_FALSE(fake_.Requests().back().HasHeader("Content-Type"));
  ASSERT_EQ(first->items.size(), 2u);
  EXPECT_TRUE(first->has_more);
  EXPECT_EQ(first->delivered_up_to_seq, 2);
  EXPECT_EQ(first->items[0].kind, NotificationKind::kTaskAssignment);
  // The payload is handed over as JSON text, and the second notification was added with i equal to
  // 1.
  EXPECT_EQ(first->items[1].payload, R"({"i":1})");
  EXPECT_EQ(first->items[0].task_title, "Ship");
  EXPECT_FALSE(first->items[0].actor.has_value());

  EXPECT_EQ(Outcome(client().AckNotificationDelivery(ctx_, first->delivered_up_to_seq)), "ok");
  EXPECT_EQ(fake_.Requests().back().body, R"({"delivered_up_to_seq":2})");
  EXPECT_EQ(fake_.AcknowledgedSeq(installation_.user_id), 2);

  auto rest = client().ListNotificationDelivery(ctx_, 2, 50);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest->items.size(), 1u);
  EXPECT_FALSE(rest->has_more);

  // Set after the plain pages have been read. Asking after 3 then leaves exactly the fifty new
  // notifications, which reaches the threshold.
  fake_.SetAggregationThreshold(50);
  for (int i = 0; i < 50; ++i) {
    fake_.AddNotification(installation_.user_id, {{"team_id", kTeamID}, {"kind", "due_soon"}, {"task_public_id", kTask}, {"payload", nullptr}});
  }
  auto burst = client().ListNotificationDelivery(ctx_, 3, 50);
  ASSERT_OK(burst);
  EXPECT_TRUE(burst->aggregated);
  EXPECT_EQ(burst->aggregate->count, 50);
  EXPECT_EQ(burst->delivered_up_to_seq, 53);
}

// A limit of 0 or 51 is refused, one below and one above the range. A sequence may be zero but not
// negative.
TEST_F(NotificationDelivery, BadInputIsRefusedBeforeSending) {
  EXPECT_EQ(Outcome(client().ListNotificationDelivery(ctx_, 0, 0)), "invalid notification delivery input");
  EXPECT_EQ(Outcome(client().ListNotificationDelivery(ctx_, 0, 51)), "invalid notification delivery input");
  EXPECT_EQ(Outcome(client().ListNotificationDelivery(ctx_, -1, 50)), "invalid notification delivery input");
  EXPECT_EQ(Outcome(client().AckNotificationDelivery(ctx_, -1)), "invalid notification delivery ack input");
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_EQ(Outcome(client().AckNotificationDelivery(ctx_, 0)), "ok");
  EXPECT_EQ(fake_.Requests().back().body, R"({"delivered_up_to_seq":0})");
}

TEST_F(NotificationDelivery, ErrorsUseTheBareForm) {
  fake_.InjectFault("GET", "/api/notifications/delivery", Fault::Status(503, "unavailable"));
  EXPECT_EQ(Outcome(client().ListNotificationDelivery(ctx_, 0, 50)), "503 unavailable");
  // The client accepts the form of this credential, but it belongs to no installation, so the
  // refusal comes from the service and not from an input check.
  auto stranger = Client::NewAuthenticated(fake_.origin(), http_, "ic_" + std::string(43, 'Q')).value();
  EXPECT_EQ(Outcome(stranger.AckNotificationDelivery(ctx_, 1)), "401 unauthenticated");
}

}  // namespace
}  // namespace apiclient
