// Edit leases against the fake: each operation through the real client, epochs and expiry on the
// fake's clock, a lease request accepted into a reservation that the requester consumes, the
// fault table of every lease endpoint, and the conversion rules of each answer as tables.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "artifact_fixture.h"
#include "support/status.h"

namespace apiclient {
namespace {

using fakeservice::Fault;
using nlohmann::json;
using testing::ArtifactTest;
using testing::kNilUUID;
using testing::kOtherUUID;
using testing::Outcome;
using testing::Published;

using LeaseTest = ArtifactTest;

// Takes the client's lease calls through a fake whose clock the tests can set, then feeds the
// client altered answers to see how it reads them. Each test begins with Create, which yields the
// slug and workspace that the calls need. In the flow tests the order of steps matters, because
// the lease, its epoch and the requests live in the fake. The rule tests inject an answer right
// before the call; RequestWire and Reservation supply valid bodies for rows to alter.
const std::string kRequestID = "lr_AAAAAAAAAAAAAAAAAAAAAA";
const std::string kReservationID = "rs_AAAAAAAAAAAAAAAAAAAAAA";

// The times follow from a lease of 90 seconds. Taken at 10:00:00 it ends at 10:01:30; renewed at
// 10:01:00 it ends at 10:02:30; 91 seconds after that renewal, at 10:02:31, it is gone.
TEST_F(LeaseTest, AcquireHeartbeatReleaseAndExpiry) {
  fake_.SetTime(std::chrono::sys_days{std::chrono::year{2026} / 8 / 13} + std::chrono::hours(10));
  Published p = Create();
  auto idle = client().GetLeaseStatus(ctx_, p.slug, p.workspace);
  ASSERT_OK(idle);
  // Before the first lease the epoch is 0 and there is no expiry. Comparing the whole value
  // catches a stray one.
  EXPECT_EQ(*idle, (LeaseStatus{LeaseStatusState::kIdle, 0, std::nullopt}));
  EXPECT_EQ(fake_.Requests().back().query, "workspace_id=" + p.workspace.String());

  auto lease = client().AcquireLease(ctx_, p.slug, p.workspace);
  ASSERT_OK(lease);
  EXPECT_EQ(lease->epoch, 1);
  EXPECT_EQ(lease->expires_at.Format(), "2026-08-13T10:01:30Z");
  // The fake's own clock, from its Date header.
  ASSERT_TRUE(lease->answered_at.has_value());
  EXPECT_EQ(lease->answered_at->Format(), "2026-08-13T10:00:00Z");
  EXPECT_EQ(fake_.Requests().back().body, R"({"workspace_id":")" + p.workspace.String() + "\"}");
  auto held = client().GetLeaseStatus(ctx_, p.slug, p.workspace);
  ASSERT_OK(held);
  EXPECT_EQ(held->state, LeaseStatusState::kHeld);
  EXPECT_EQ(held->expires_at->Format(), "2026-08-13T10:01:30Z");

  // Another workspace of the artifact sees it held elsewhere and cannot take it.
  auto second = client().RegisterWorkspaceDurable(ctx_, p.slug, "desk", "ck_second", WorkspaceRegistrationMode::kCreateOrReplay);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(client().GetLeaseStatus(ctx_, p.slug, second->id)->state, LeaseStatusState::kHeldElsewhere);
  EXPECT_EQ(Outcome(client().AcquireLease(ctx_, p.slug, second->id)), "409 lease_unavailable");

  fake_.Advance(std::chrono::seconds(60));
  // Names the first lease by workspace, id and epoch. It is kept unchanged to the end of the test,
  // where it has to be refused once that lease has run out.
  LeaseCondition condition{p.workspace, lease->id, lease->epoch};
  auto renewed = client().HeartbeatLease(ctx_, p.slug, condition);
  ASSERT_OK(renewed);
  // Renewal counts 90 seconds from the heartbeat and does not add them to the old end, which would
  // give 10:03:00.
  EXPECT_EQ(renewed->expires_at.Format(), "2026-08-13T10:02:30Z");
  EXPECT_EQ(renewed->answered_at->Format(), "2026-08-13T10:01:00Z");
  EXPECT_EQ(fake_.Requests().back().body, R"({"workspace_id":")" + p.workspace.String() + R"(","lease_id":")" +
                                              lease->id.String() + R"(","lease_epoch":1})");

  // Unrenewed, it expires on the fake's clock: the heartbeat is refused and the next holder gets
  // epoch 2.
  fake_.Advance(std::chrono::seconds(91));
  EXPECT_EQ(Outcome(client().HeartbeatLease(ctx_, p.slug, condition)), "409 lease_lost");
  // Expiry leaves the epoch at 1 and does not reset it, so the next lease gets 2 and an old
  // condition can be told from a new one.
  EXPECT_EQ(*client().GetLeaseStatus(ctx_, p.slug, p.workspace), (LeaseStatus{LeaseStatusState::kIdle, 1, std::nullopt}));
  auto taken = client().AcquireLease(ctx_, p.slug, second->id);
  ASSERT_OK(taken);
  EXPECT_EQ(taken->epoch, 2);
  // The old holder cannot release a lease that now belongs to the other workspace; the release
  // below, with the new lease's own id and epoch, is the one that ends it.
  EXPECT_EQ(Outcome(client().ReleaseLease(ctx_, p.slug, condition)), "409 lease_lost");
  EXPECT_EQ(Outcome(client().ReleaseLease(ctx_, p.slug, {second->id, taken->id, taken->epoch})), "ok");
  EXPECT_EQ(client().GetLeaseStatus(ctx_, p.slug, p.workspace)->state, LeaseStatusState::kIdle);
}

// A request is made while the lease is held, accepted, and turned into a reservation that the next
// acquire uses up. Views are snapshots, so the test fetches a new one after the state in the fake
// has changed.
TEST_F(LeaseTest, RequestAcceptedThenConsumed) {
  Published p = Create();
  auto lease = client().AcquireLease(ctx_, p.slug, p.workspace);
  ASSERT_TRUE(lease.ok());
  auto request = client().CreateLeaseRequest(ctx_, p.slug, "ck_request1");
  ASSERT_OK(request);
  EXPECT_EQ(request->status, LeaseRequestStatus::kPending);
  // The epoch of the lease held when the request was made. The reservation repeats it later as its
  // source epoch.
  EXPECT_EQ(request->observed_epoch, 1);
  EXPECT_EQ(fake_.Requests().back().body, R"({"idempotency_key":"ck_request1"})");
  // Sending the same key again returns the request already made, so a caller can repeat the call
  // after a lost answer.
  auto replay = client().CreateLeaseRequest(ctx_, p.slug, "ck_request1");
  ASSERT_TRUE(replay.ok());
  EXPECT_EQ(replay->public_id, request->public_id);

  auto view = client().GetLeaseRequest(ctx_, p.slug, request->public_id);
  ASSERT_OK(view);
  EXPECT_TRUE(view->can_cancel);
  EXPECT_FALSE(view->reservation.has_value());

  // Acceptance comes from a control action on the fake and not from a client call.
  fake_.Control("accept_lease_request", {{"slug", p.slug}, {"request_id", request->public_id}});
  view = client().GetLeaseRequest(ctx_, p.slug, request->public_id);
  ASSERT_OK(view);
  EXPECT_EQ(view->request.status, LeaseRequestStatus::kAccepted);
  EXPECT_FALSE(view->can_cancel);
  ASSERT_TRUE(view->reservation.has_value());
  EXPECT_EQ(view->reservation->reservation.status, LeaseReservationStatus::kPending);
  EXPECT_EQ(view->reservation->reservation.source_epoch, 1);

  // The holder releases; the reservation keeps the lease for the requester, whose acquire
  // consumes it.
  ASSERT_EQ(Outcome(client().ReleaseLease(ctx_, p.slug, {p.workspace, lease->id, lease->epoch})), "ok");
  auto next = client().AcquireLease(ctx_, p.slug, p.workspace);
  ASSERT_OK(next);
  view = client().GetLeaseRequest(ctx_, p.slug, request->public_id);
  ASSERT_OK(view);
  EXPECT_EQ(view->reservation->reservation.status, LeaseReservationStatus::kConsumed);
  // The reservation records which lease used it up: the id is that of the lease just acquired, and
  // its epoch is the source epoch 1 plus one.
  EXPECT_EQ(view->reservation->consumed_lease_id, next->id);
  EXPECT_EQ(view->reservation->consumed_lease_epoch, 2);
}

// Four requests end in different ways: one is cancelled by the client, one declined and one
// expired by control actions, and one expires by the clock alone. Once resolved, each has a
// resolved_at and can no longer be cancelled.
TEST_F(LeaseTest, RequestCancelledDeclinedOrExpired) {
  Published p = Create();
  fake_.SetTime(std::chrono::sys_days{std::chrono::year{2026} / 8 / 13});
  auto create = [&](const std::string& key) { return client().CreateLeaseRequest(ctx_, p.slug, key).value().public_id; };
  std::string cancelled = create("ck_a"), declined = create("ck_b"), expired = create("ck_c"), timed_out = create("ck_d");

  auto done = client().CancelLeaseRequest(ctx_, p.slug, cancelled);
  ASSERT_OK(done);
  EXPECT_EQ(done->status, LeaseRequestStatus::kCancelled);
  EXPECT_EQ(fake_.Requests().back().body, "{}");
  EXPECT_EQ(Outcome(client().CancelLeaseRequest(ctx_, p.slug, cancelled)), "409 lease_lost");

  fake_.Control("decline_lease_request", {{"slug", p.slug}, {"request_id", declined}});
  fake_.Control("expire_lease_request", {{"slug", p.slug}, {"request_id", expired}});
  // Eleven minutes are enough to expire the untouched request. The other three were resolved
  // before the clock moved and keep their status.
  fake_.Advance(std::chrono::minutes(11));
  struct Case {
    std::string id;
    LeaseRequestStatus status;
  } cases[] = {{cancelled, LeaseRequestStatus::kCancelled},
               {declined, LeaseRequestStatus::kDeclined},
               {expired, LeaseRequestStatus::kExpired},
               {timed_out, LeaseRequestStatus::kExpired}};
  for (const auto& c : cases) {
    auto view = client().GetLeaseRequest(ctx_, p.slug, c.id);
    ASSERT_OK(view);
    EXPECT_EQ(view->request.status, c.status) << c.id;
    EXPECT_TRUE(view->request.resolved_at.has_value());
    EXPECT_FALSE(view->can_cancel);
  }
}

// Bad ids, slugs and keys are stopped in the client. The status call reports a bad slug as bad
// status input, while acquire, heartbeat and release name the slug itself, for the last two even
// though the condition passed along is empty.
TEST_F(LeaseTest, BadInputsAreRefusedBeforeSending) {
  Published p = Create();
  // Drops what was logged up to here, so that the check after the loop sees just the calls of the
  // table.
  fake_.ClearRequests();
  const std::string s = p.slug;
  struct Case {
    const char* name;
    std::function<std::string()> call;
    std::string expected;
  } cases[] = {
      {"status nil workspace", [&] { return Outcome(client().GetLeaseStatus(ctx_, s, uuid::UUID())); }, "invalid lease status input"},
      {"status slug", [&] { return Outcome(client().GetLeaseStatus(ctx_, "a_", p.workspace)); }, "invalid lease status input"},
      {"acquire slug", [&] { return Outcome(client().AcquireLease(ctx_, "x", p.workspace)); }, "invalid Voraveva slug"},
      {"heartbeat slug", [&] { return Outcome(client().HeartbeatLease(ctx_, "x", {})); }, "invalid Voraveva slug"},
      {"release slug", [&] { return Outcome(client().ReleaseLease(ctx_, "x", {})); }, "invalid Voraveva slug"},
      {"request key ck_", [&] { return Outcome(client().CreateLeaseRequest(ctx_, s, "ck_")); }, "invalid lease request input"},
      {"request key of 129", [&] { return Outcome(client().CreateLeaseRequest(ctx_, s, "ck_" + std::string(126, 'a'))); }, "invalid lease request input"},
      {"request key without prefix", [&] { return Outcome(client().CreateLeaseRequest(ctx_, s, "key_abc")); }, "invalid lease request input"},
      {"request id short", [&] { return Outcome(client().GetLeaseRequest(ctx_, s, "lr_AAAAAAAAAAAAAAAAAAAAA")); }, "invalid lease request input"},
      {"cancel reservation id", [&] { return Outcome(client().CancelLeaseRequest(ctx_, s, kReservationID)); }, "invalid lease request input"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
  EXPECT_TRUE(fake_.Requests().empty());
  // A key may have 128 characters with its prefix: 3 plus 125 passes here, and 3 plus 126 is
  // refused in the table.
  EXPECT_EQ(Outcome(client().CreateLeaseRequest(ctx_, s, "ck_" + std::string(125, 'a'))), "ok");
}

// Runs the same eight answers against six endpoints. The method and path of an endpoint must be
// those its call uses, or the fault would miss it.
TEST_F(LeaseTest, FaultTable) {
  Published p = Create();
  const std::string base = "/api/artifacts/" + p.slug + "/lease";
  auto lease = client().AcquireLease(ctx_, p.slug, p.workspace).value();
  // The heartbeat calls need this to name the live lease, so the release row, which ends that
  // lease, stands last in the table.
  LeaseCondition condition{p.workspace, lease.id, lease.epoch};
  auto request = client().CreateLeaseRequest(ctx_, p.slug, "ck_faults").value();
  struct Endpoint {
    const char* name;
    const char* method;
    std::string path;
    int success;
    std::function<std::string()> call;
    std::string invalid;
    // True where extra and repeated members are refused. Of these endpoints only the lease status
    // does so; the others still succeed.
    bool strict;
  } endpoints[] = {
      {"status", "GET", base, 200, [&] { return Outcome(client().GetLeaseStatus(ctx_, p.slug, p.workspace)); }, "invalid lease status response", true},
      {"acquire", "POST", base + "/acquire", 200, [&] { return Outcome(client().AcquireLease(ctx_, p.slug, p.workspace)); }, "invalid lease response", false},
      {"heartbeat", "POST", base + "/heartbeat", 200, [&] { return Outcome(client().HeartbeatLease(ctx_, p.slug, condition)); }, "invalid lease response", false},
      {"create request", "POST", base + "/requests", 201, [&] { return Outcome(client().CreateLeaseRequest(ctx_, p.slug, "ck_faults")); }, "invalid lease request response", false},
      {"get request", "GET", base + "/requests/" + request.public_id, 200, [&] { return Outcome(client().GetLeaseRequest(ctx_, p.slug, request.public_id)); }, "invalid lease request query response", false},
      // Each release takes the lease again first, since a release that went through ends it.
      {"release", "POST", base + "/release", 204, [&] {
         // This acquire goes to another path, so the fault armed for the release stays in place
         // for the next line.
         auto held = client().AcquireLease(ctx_, p.slug, p.workspace).value();
         return Outcome(client().ReleaseLease(ctx_, p.slug, {p.workspace, held.id, held.epoch}));
       }, "", false},
  };
  for (const auto& e : endpoints) {
    // What a broken body leads to: an error where the answer has a body to read, and success for
    // release, which has none.
    const std::string bodied_or_ok = e.invalid.empty() ? "ok" : e.invalid;
    // Picks a 2xx status that is wrong for the endpoint: 200 turns into 201, while 201 and 204
    // turn into 200. The client must not take it as success.
    const int other_2xx = e.success == 200 ? 201 : 200;
    struct Row {
      Fault fault;
      std::string expected;
    } rows[] = {
        {Fault::Status(409, "lease_lost"), "409 lease_lost"},
        {Fault::Raw(401, R"({"error":{"code":"unauthenticated","message":"x"}})"), "401 unauthenticated"},
        {Fault::Raw(other_2xx, "{}"), std::to_string(other_2xx) + " unknown_error"},
        {Fault::Of(Fault::Kind::kRedirect), "302 redirected"},
        {Fault::Of(Fault::Kind::kTrailingData), bodied_or_ok},
        {Fault::Of(Fault::Kind::kExtraKey), e.strict ? e.invalid : "ok"},
        {Fault::Of(Fault::Kind::kDuplicateKey), e.strict ? e.invalid : "ok"},
        {Fault::Raw(e.success, "[]"), bodied_or_ok},
    };
    for (const auto& r : rows) {
      fake_.InjectFault(e.method, e.path, r.fault);
      EXPECT_EQ(e.call(), r.expected) << e.name << " / " << static_cast<int>(r.fault.kind) << " " << r.fault.body;
      // Removes a fault that the call did not use up, so that it cannot reach the next row.
      fake_.ClearFaults();
    }
  }
  // A cut answer is an unknown outcome.
  fake_.InjectFault("POST", base + "/release", Fault::Of(Fault::Kind::kCutBody));
  EXPECT_EQ(Outcome(client().ReleaseLease(ctx_, p.slug, condition)), "Voraveva API request failed");
  fake_.InjectFault("POST", base + "/requests/" + request.public_id + "/cancel", Fault::Of(Fault::Kind::kCutBody));
  EXPECT_EQ(Outcome(client().CancelLeaseRequest(ctx_, p.slug, request.public_id)), "Voraveva API request failed");
}

// An idle answer must have no expiry. Held and held_elsewhere need an epoch above 0 and an expiry,
// which must be UTC with Z and a fraction without trailing zeros: .5Z passes, .500Z does not, and
// neither does 12:00:00+02:00.
TEST_F(LeaseTest, StatusRules) {
  Published p = Create();
  const std::string path = "/api/artifacts/" + p.slug + "/lease";
  struct Case {
    std::string status;
    json epoch;
    json expires;
    // Tells which rule was broken: idle, active and expiry errors have their own texts, while a
    // negative epoch or an unknown status gets the general one.
    std::string expected;
  } cases[] = {
      {"idle", 7, nullptr, "ok"},
      {"idle", 0, "2026-08-13T10:00:00Z", "invalid idle lease status response"},
      {"held", 0, "2026-08-13T10:00:00Z", "invalid active lease status response"},
      {"held_elsewhere", 3, nullptr, "invalid active lease status response"},
      {"held", 3, "2026-08-13T12:00:00+02:00", "invalid lease status expiration"},
      {"held", 3, "2026-08-13T10:00:00Z", "ok"},
      {"held", 3, "2026-08-13T10:00:00.500Z", "invalid lease status expiration"},
      {"held", 3, "2026-08-13T10:00:00.5Z", "ok"},
      {"held", 3, "soon", "invalid lease status expiration"},
      {"held", -1, "2026-08-13T10:00:00Z", "invalid lease status response"},
      {"taken", 3, "2026-08-13T10:00:00Z", "invalid lease status response"},
  };
  for (const auto& c : cases) {
    json body = {{"status", c.status}, {"lease_epoch", c.epoch}, {"expires_at", c.expires}};
    fake_.InjectFault("GET", path, Fault::Raw(200, body.dump()));
    EXPECT_EQ(Outcome(client().GetLeaseStatus(ctx_, p.slug, p.workspace)), c.expected) << body.dump();
  }
  // A missing expires_at counts the same as a null one.
  fake_.InjectFault("GET", path, Fault::Raw(200, R"({"status":"idle","lease_epoch":7})"));
  EXPECT_EQ(*client().GetLeaseStatus(ctx_, p.slug, p.workspace), (LeaseStatus{LeaseStatusState::kIdle, 7, std::nullopt}));
}

// A lease answer needs a UUID that is not nil, an epoch of at least 1 and a time with the T
// separator. Unlike in the status answer, the expiry may carry an offset.
TEST_F(LeaseTest, LeaseAnswerRules) {
  Published p = Create();
  const std::string path = "/api/artifacts/" + p.slug + "/lease/acquire";
  struct Case {
    json id;
    json epoch;
    json expires;
    bool ok;
  } cases[] = {
      {kOtherUUID, 1, "2026-08-13T12:00:00+02:00", true},
      {kOtherUUID, 0, "2026-08-13T10:00:00Z", false},
      {kNilUUID, 1, "2026-08-13T10:00:00Z", false},
      {kOtherUUID, 1, "2026-08-13 10:00:00", false},
      {"lease-1", 1, "2026-08-13T10:00:00Z", false},
  };
  for (const auto& c : cases) {
    json body = {{"lease_id", c.id}, {"lease_epoch", c.epoch}, {"expires_at", c.expires}};
    fake_.InjectFault("POST", path, Fault::Raw(200, body.dump()));
    auto lease = client().AcquireLease(ctx_, p.slug, p.workspace);
    EXPECT_EQ(Outcome(lease), c.ok ? "ok" : "invalid lease response") << body.dump();
    if (lease.ok()) {
      // Reached by the one good row. The offset is kept: the client does not turn 12:00:00+02:00
      // into 10:00:00Z.
      EXPECT_EQ(lease->expires_at.Format(), "2026-08-13T12:00:00+02:00");
    }
  }
}

// Makes a valid pending request. change is called without a check, so it must hold a function; a
// row with nothing to alter passes a lambda that does nothing.
json RequestWire(const std::function<void(json&)>& change) {
  json r = {{"request_id", kRequestID}, {"status", "pending"}, {"observed_lease_epoch", 1},
            {"expires_at", "2026-08-13T10:00:00Z"}, {"resolved_at", nullptr}, {"cancel_reason", nullptr}};
  change(r);
  return r;
}

// A pending request must have no resolved_at, and a declined one must have it. A cancelled request
// may leave out its reason; artifact_deleted is accepted there and epoch_changed is not. An
// expired request with a reason is refused.
TEST_F(LeaseTest, RequestRules) {
  Published p = Create();
  const std::string path = "/api/artifacts/" + p.slug + "/lease/requests";
  const std::string at = "2026-08-13T10:05:00Z";
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    bool ok;
  } cases[] = {
      {"pending", [](json&) {}, true},
      {"pending with resolved_at", [&](json& r) { r["resolved_at"] = at; }, false},
      {"declined without resolved_at", [](json& r) { r["status"] = "declined"; }, false},
      {"declined", [&](json& r) { r["status"] = "declined"; r["resolved_at"] = at; }, true},
      {"cancelled without reason", [&](json& r) { r["status"] = "cancelled"; r["resolved_at"] = at; }, true},
      {"cancelled, artifact deleted", [&](json& r) { r["status"] = "cancelled"; r["resolved_at"] = at; r["cancel_reason"] = "artifact_deleted"; }, true},
      {"cancelled, epoch changed", [&](json& r) { r["status"] = "cancelled"; r["resolved_at"] = at; r["cancel_reason"] = "epoch_changed"; }, false},
      {"expired with reason", [&](json& r) { r["status"] = "expired"; r["resolved_at"] = at; r["cancel_reason"] = "authorization_lost"; }, false},
      {"epoch -1", [](json& r) { r["observed_lease_epoch"] = -1; }, false},
      {"id of 21", [](json& r) { r["request_id"] = "lr_AAAAAAAAAAAAAAAAAAAAA"; }, false},
      {"unknown status", [](json& r) { r["status"] = "open"; }, false},
      {"resolved_at not a time", [](json& r) { r["status"] = "declined"; r["resolved_at"] = "later"; }, false},
  };
  for (const auto& c : cases) {
    fake_.InjectFault("POST", path, Fault::Raw(201, RequestWire(c.change).dump()));
    EXPECT_EQ(Outcome(client().CreateLeaseRequest(ctx_, p.slug, "ck_rules")), c.ok ? "ok" : "invalid lease request response")
        << c.name;
  }
  fake_.InjectFault("POST", path + "/" + kRequestID + "/cancel",
                    Fault::Raw(200, RequestWire([&](json& r) { r["request_id"] = "lr_BBBBBBBBBBBBBBBBBBBBBB"; }).dump()));
  // The id in the answer differs from the id in the path, and the client must not take the one
  // request for the other.
  EXPECT_EQ(Outcome(client().CancelLeaseRequest(ctx_, p.slug, kRequestID)), "invalid lease request response");
}

// Makes a valid pending reservation, with both consumed members null. As in RequestWire, change
// must hold a function.
json Reservation(const std::function<void(json&)>& change) {
  json r = {{"reservation_id", kReservationID}, {"status", "pending"}, {"source_epoch", 1},
            {"expires_at", "2026-08-13T10:00:00Z"}, {"resolved_at", nullptr}, {"cancel_reason", nullptr},
            {"consumed_lease_id", nullptr}, {"consumed_lease_epoch", nullptr}};
  change(r);
  return r;
}

// An accepted request must have a reservation, and a declined one must not. Capabilities may be
// true while the request is pending, but an expired one that can still be cancelled is refused.
// The requester needs an id that is not nil and a name that is more than white space, where the
// wide space U+3000 counts as white space too.
TEST_F(LeaseTest, RequestViewRules) {
  Published p = Create();
  const std::string path = "/api/artifacts/" + p.slug + "/lease/requests/" + kRequestID;
  const std::string at = "2026-08-13T10:05:00Z";
  // Adds the view's own members to a pending request before the change runs, so that a row can
  // overwrite them.
  auto view = [&](const std::function<void(json&)>& change) {
    json v = RequestWire([](json&) {});
    v["requester"] = {{"user_id", kOtherUUID}, {"display_name", "Ana"}};
    v["can_accept"] = true;
    v["can_decline"] = true;
    v["can_cancel"] = true;
    v["reservation"] = nullptr;
    change(v);
    return v;
  };
  auto accepted = [&](const std::function<void(json&)>& reservation) {
    // Captures by copy, because the returned function outlives the parameter reservation and may
    // run long after this call.
    return [=](json& v) {
      v["status"] = "accepted";
      v["resolved_at"] = at;
      v["can_accept"] = v["can_decline"] = v["can_cancel"] = false;
      v["reservation"] = Reservation(reservation);
    };
  };
  // A consumed reservation needs both the lease id and its epoch, and a pending one must not have
  // the id. A cancelled reservation needs a reason, which a cancelled request may omit;
  // takeover_replaced is accepted.
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    bool ok;
  } cases[] = {
      {"pending with every capability", [](json&) {}, true},
      {"accepted with pending reservation", accepted([](json&) {}), true},
      {"accepted without reservation", [&](json& v) { accepted([](json&) {})(v); v["reservation"] = nullptr; }, false},
      {"declined with reservation", [&](json& v) { accepted([](json&) {})(v); v["status"] = "declined"; }, false},
      {"expired with can_cancel", [&](json& v) { v["status"] = "expired"; v["resolved_at"] = at; v["can_accept"] = v["can_decline"] = false; }, false},
      {"blank display name", [](json& v) { v["requester"]["display_name"] = " \u3000 "; }, false},
      {"nil requester", [](json& v) { v["requester"]["user_id"] = kNilUUID; }, false},
      {"other request id", [](json& v) { v["request_id"] = "lr_BBBBBBBBBBBBBBBBBBBBBB"; }, false},
      {"reservation cancelled without reason", accepted([&](json& r) { r["status"] = "cancelled"; r["resolved_at"] = at; }), false},
      {"reservation takeover replaced", accepted([&](json& r) { r["status"] = "cancelled"; r["resolved_at"] = at; r["cancel_reason"] = "takeover_replaced"; }), true},
      {"consumed", accepted([&](json& r) { r["status"] = "consumed"; r["resolved_at"] = at; r["consumed_lease_id"] = kOtherUUID; r["consumed_lease_epoch"] = 2; }), true},
      {"consumed without epoch", accepted([&](json& r) { r["status"] = "consumed"; r["resolved_at"] = at; r["consumed_lease_id"] = kOtherUUID; }), false},
      {"pending with consumed id", accepted([&](json& r) { r["consumed_lease_id"] = kOtherUUID; }), false},
      {"reservation id of a request", accepted([&](json& r) { r["reservation_id"] = kRequestID; }), false},
  };
  for (const auto& c : cases) {
    fake_.InjectFault("GET", path, Fault::Raw(200, view(c.change).dump()));
    // A fault inside the reservation refuses the whole view, with the same text as a fault in the
    // request around it.
    EXPECT_EQ(Outcome(client().GetLeaseRequest(ctx_, p.slug, kRequestID)), c.ok ? "ok" : "invalid lease request query response")
        << c.name;
  }
}

}  // namespace
}  // namespace apiclient
