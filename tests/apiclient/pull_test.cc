// Pulls and restores against the fake: a pull from begin to completion with every blob verified,
// a restore followed by the pull bound to it, the token and clock rules of the fake, input rules
// (nothing sent), the fault tables of the pull endpoints and of the blob download, and the
// answer rules as tables. Streams that break off are scripted on a transport of the test's own.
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
using testing::kSite;
using testing::kNilUUID;
using testing::kOtherUUID;
using testing::Outcome;
using testing::Published;
using testing::SourceFile;

using PullTest = ArtifactTest;

// 43 characters pass the client's token check. The input table refuses both a shorter token and
// one of 43 characters that ends in "=".
const std::string kToken(43, 'T');
// Well formed, "pl_" and 22 characters, but not begun on the fake here. A call with it passes the
// client's input check and meets either a 404 or an answer injected by the test.
const std::string kPullID = "pl_AAAAAAAAAAAAAAAAAAAAAA";

// A begin carries this hash and not the token. The later calls on the pull present the token
// itself, so both must come from the same string, or the fake answers 403.
std::string TokenHash(const std::string& token = kToken) { return crypto::Sha256Hex(token); }

RestoreInput Restore(const Published& p, std::int64_t source, const std::string& key) {
  RestoreInput in;
  in.artifact_slug = p.slug;
  in.source_revision = source;
  in.workspace_id = p.workspace;
  in.lease_id = p.lease.id;
  in.lease_epoch = p.lease.epoch;
  in.base_revision = p.revision;
  // Far enough ahead that the clock passes it just where a test moves it there. The "Z" form
  // matters too: the request body repeats this text, and the same instant written with an offset
  // is refused.
  in.replay_not_after = timestamp::Timestamp::Parse("2030-01-01T00:00:00Z").value();
  in.idempotency_key = key;
  return in;
}

// Walks one pull through its states: begin leaves it pending, the manifest and blobs are served
// while it is pending, and completion ends that and moves the workspace's synced revision.
TEST_F(PullTest, PullFromBeginToCompletion) {
  Published p = Create();
  Commit(p, kSite);
  auto begun = client().BeginPull(ctx_, p.slug, p.workspace, "ck_pull1", TokenHash());
  ASSERT_OK(begun);
  EXPECT_EQ(begun->status, PullStatus::kPending);
  EXPECT_EQ(begun->revision, 1);
  // Compares the whole body as text, so a change in key order fails as well as a change in a
  // value. It also shows that the hash travels here and not the token.
  EXPECT_EQ(fake_.Requests().back().body,
            R"({"workspace_id":")" + p.workspace.String() + R"(","idempotency_key":"ck_pull1","token_hash":")" + TokenHash() + "\"}");

  auto manifest = client().GetPullManifest(ctx_, p.slug, begun->public_id, kToken);
  ASSERT_OK(manifest);
  // The hash of the manifest received must equal the one announced at begin, which ties the file
  // list to the pull.
  EXPECT_EQ(manifest->manifest.hash(), begun->manifest_hash);
  auto sent = fake_.Requests().back();
  // The pull token goes in a header of its own, next to the installation's bearer credential. It
  // adds to that credential and does not replace it.
  EXPECT_EQ(sent.Header("Voraveva-Pull-Token"), kToken);
  EXPECT_EQ(sent.Header("Authorization"), "Bearer " + installation_.credential);

  // The digest and size of each file come from the manifest, as a real caller would take them. A
  // failed download stops the test here, because completing after it would prove nothing.
  for (const auto& f : manifest->manifest.files()) {
    StringDestination into;
    ASSERT_EQ(Outcome(client().DownloadPullBlob(ctx_, p.slug, begun->public_id, f.sha256, kToken, f.size, into)), "ok");
    EXPECT_EQ(crypto::Sha256Hex(into.bytes()), f.sha256);
    // The blob itself arrives as application/octet-stream, yet the request still names JSON in
    // Accept.
    EXPECT_EQ(fake_.Requests().back().Header("Accept"), "application/json");
  }
  auto done = client().CompletePull(ctx_, p.slug, begun->public_id, kToken);
  ASSERT_OK(done);
  EXPECT_EQ(done->status, PullStatus::kCompleted);
  // A completed pull has no expiry to report, so the field must stay at its zero value and not
  // hold the time announced at begin.
  EXPECT_TRUE(done->expires_at.IsZero());
  EXPECT_EQ(fake_.Requests().back().body, "{}");
  // Completion is what records the sync: the workspace now stands at revision 1, the revision
  // pulled.
  EXPECT_EQ(client().GetWorkspace(ctx_, p.slug, p.workspace)->last_synced_revision, 1);

  // The begin replays under its key; a pull that is completed serves nothing more.
  EXPECT_EQ(client().BeginPull(ctx_, p.slug, p.workspace, "ck_pull1", TokenHash())->public_id, begun->public_id);
  // The same call succeeded above while the pull was pending, so the refusal comes from the state
  // and not from the token or the id.
  EXPECT_EQ(Outcome(client().GetPullManifest(ctx_, p.slug, begun->public_id, kToken)), "409 pull_not_pending");
}

TEST_F(PullTest, TokenClockAndCancel) {
  Published p = Create();
  Commit(p, kSite);
  // Sets the fake's clock before the begin, so that the expiry is counted from a known time and
  // not from the machine's clock.
  fake_.SetTime(std::chrono::sys_days{std::chrono::year{2026} / 8 / 13});
  auto pull = client().BeginPull(ctx_, p.slug, p.workspace, "ck_a", TokenHash()).value();
  // The wrong token has the right length and characters. A malformed one would be refused by the
  // client and never reach the fake's comparison.
  EXPECT_EQ(Outcome(client().GetPullManifest(ctx_, p.slug, pull.public_id, std::string(43, 'x'))), "403 invalid_pull_token");
  // Moving the clock 15 minutes past the begin is enough to expire the pull, even for the right
  // token.
  fake_.Advance(std::chrono::minutes(15));
  EXPECT_EQ(Outcome(client().GetPullManifest(ctx_, p.slug, pull.public_id, kToken)), "410 pull_expired");

  // Begun under a new key after the clock has moved, so this pull has its own full lifetime and is
  // still pending when it is cancelled.
  auto other = client().BeginPull(ctx_, p.slug, p.workspace, "ck_b", TokenHash()).value();
  EXPECT_EQ(Outcome(client().CancelPull(ctx_, p.slug, other.public_id, kToken)), "ok");
  EXPECT_EQ(Outcome(client().CompletePull(ctx_, p.slug, other.public_id, kToken)), "409 pull_not_pending");
  // A well-formed id that was not begun answers 404, distinct from the 409 for a known pull that
  // has left the pending state.
  EXPECT_EQ(Outcome(client().CancelPull(ctx_, p.slug, kPullID, kToken)), "404 not_found");
}

// The order matters throughout: two commits give revisions 1 and 2, the restore makes revision 3
// from revision 1, and the pull is then bound to that result. The later refusals depend on the
// head standing at 3.
TEST_F(PullTest, RestoreThenTargetPull) {
  Published p = Create();
  Commit(p, kSite);
  // Taken before the second commit, so that the restored revision and its pull can be compared
  // with the content of revision 1.
  const std::string first_hash = client().GetManifest(ctx_, p.slug, 1)->manifest.hash();
  Commit(p, {SourceFile{"other.txt", "other", "text/plain"}}, "ck_commit2");
  ASSERT_EQ(p.revision, 2);

  // Revision 5 does not exist. The refused attempt uses up no revision number: the restore that
  // follows still gets 3.
  EXPECT_EQ(Outcome(client().RestoreRevision(ctx_, Restore(p, 5, "ck_restore"))), "404 not_found");
  // Kept as a constant because the replays below must send the same request, with base 2 and the
  // same deadline, after p itself has been changed.
  const RestoreInput first = Restore(p, 1, "ck_restore1");
  auto restored = client().RestoreRevision(ctx_, first);
  ASSERT_OK(restored);
  // The new revision is base plus one, 2 + 1 = 3. A restore adds a revision with the old content
  // and leaves the history in place.
  EXPECT_EQ(restored->revision_number, 3);
  EXPECT_EQ(restored->restored_from_revision, 1);
  EXPECT_EQ(restored->manifest_hash, first_hash);
  EXPECT_EQ(fake_.Requests().back().body,
            R"({"workspace_id":")" + p.workspace.String() + R"(","lease_id":")" + p.lease.id.String() +
                R"(","lease_epoch":1,"base_revision":2,"replay_not_after":"2030-01-01T00:00:00Z","idempotency_key":"ck_restore1"})");
  // p.revision is still 2 while the head is now 3, so under a new key the same restore is a fresh
  // request on a stale base and conflicts.
  EXPECT_EQ(Outcome(client().RestoreRevision(ctx_, Restore(p, 1, "ck_restore2"))), "409 revision_conflict");

  // The last two values are the target revision and the key of the restore that produced it. The
  // fake checks them against each other.
  PullBeginInput in{p.slug, p.workspace, "ck_tpull", TokenHash(), 3, "ck_restore1"};
  auto pull = client().BeginTargetPull(ctx_, in);
  ASSERT_OK(pull);
  EXPECT_EQ(pull->revision, 3);
  // The binding is two more fields at the end of an ordinary begin body, so comparing the tail is
  // enough here.
  EXPECT_TRUE(fake_.Requests().back().body.ends_with(R"(,"target_revision":3,"restore_idempotency_key":"ck_restore1"})"));
  auto manifest = client().GetPullManifest(ctx_, p.slug, pull->public_id, kToken);
  ASSERT_OK(manifest);
  EXPECT_EQ(manifest->manifest.hash(), first_hash);
  EXPECT_EQ(client().CompletePull(ctx_, p.slug, pull->public_id, kToken)->revision, 3);

  // Revision 2 exists, but the restore under "ck_restore1" produced 3, so this pair does not
  // belong together and is refused as a conflict.
  PullBeginInput unbound{p.slug, p.workspace, "ck_tpull2", TokenHash(), 2, "ck_restore1"};
  EXPECT_EQ(Outcome(client().BeginTargetPull(ctx_, unbound)), "409 revision_conflict");
  // The lease is released while p still says 2, and p is then moved to the real head. With the
  // base correct again, the missing lease is what is left to refuse the next restore.
  ASSERT_EQ(Outcome(client().ReleaseLease(ctx_, p.slug, Condition(p))), "ok");
  p.revision = 3;
  EXPECT_EQ(Outcome(client().RestoreRevision(ctx_, Restore(p, 2, "ck_restore3"))), "409 lease_lost");

  // A replay under the key answers the same revision until the deadline the request named.
  EXPECT_EQ(client().RestoreRevision(ctx_, first)->revision_id, restored->revision_id);
  // One second past the deadline of 2030-01-01T00:00:00Z. The replay just before it succeeded
  // although the lease was gone and the base was behind, so the clock alone makes the difference.
  fake_.SetTime(std::chrono::sys_days{std::chrono::year{2030} / 1 / 1} + std::chrono::seconds(1));
  EXPECT_EQ(Outcome(client().RestoreRevision(ctx_, first)), "409 replay_window_expired");
}

// Each row spoils one input and expects the client's own error text. The request log must still be
// empty afterwards, so an input that slipped through to the fake fails the test even if the fake
// refused it too.
TEST_F(PullTest, BadInputsAreRefusedBeforeSending) {
  Published p = Create();
  // Create has already sent requests. Without this the final check for an empty log could not
  // hold.
  fake_.ClearRequests();
  const std::string s = p.slug;
  const auto ws = p.workspace;
  const std::string digest = kSite[0].Entry().sha256;
  // Replaces the first hex digit with a capital A and keeps the length of 64, so the letter case
  // is the fault and not the length.
  const std::string upper = "A" + TokenHash().substr(1);
  auto target = [&](std::int64_t revision, std::string key) { return PullBeginInput{s, ws, "ck_k", TokenHash(), revision, std::move(key)}; };
  // Starts from an input that is valid in all fields and lets the row change one. No lease was
  // taken here, so a non-nil id, epoch 1 and revision 1 are filled in; left unset, they could
  // cause the refusal in place of the changed field.
  auto restore = [&](const std::function<void(RestoreInput&)>& change) {
    Published held = p;
    held.lease.id = uuid::Parse(kOtherUUID).value();
    held.lease.epoch = 1;
    held.revision = 1;
    RestoreInput in = Restore(held, 1, "ck_r");
    change(in);
    return Outcome(client().RestoreRevision(ctx_, in));
  };
  StringDestination into;
  // The rows sit just outside the limits. A key of "ck_" plus 126 characters is 3 + 126 = 129
  // long, and "ck_" alone has nothing after the prefix. 20,971,521 is 20 * 1024 * 1024 + 1. The
  // offset deadline names the same instant as the valid one but is written "+00:00" in place of
  // "Z". A digest such as "../x" must be stopped before it becomes part of a request path.
  struct Case {
    const char* name;
    std::function<std::string()> call;
    std::string expected;
  } cases[] = {
      {"target 0", [&] { return Outcome(client().BeginTargetPull(ctx_, target(0, "ck_r"))); }, "invalid pull input"},
      {"restore key ck_", [&] { return Outcome(client().BeginTargetPull(ctx_, target(3, "ck_"))); }, "invalid pull input"},
      {"key of 129", [&] { return Outcome(client().BeginPull(ctx_, s, ws, "ck_" + std::string(126, 'a'), TokenHash())); }, "invalid pull input"},
      {"upper-case hash", [&] { return Outcome(client().BeginPull(ctx_, s, ws, "ck_k", upper)); }, "invalid pull input"},
      {"nil workspace", [&] { return Outcome(client().BeginPull(ctx_, s, uuid::UUID(), "ck_k", TokenHash())); }, "invalid pull input"},
      {"manifest token with =", [&] { return Outcome(client().GetPullManifest(ctx_, s, kPullID, std::string(42, 'T') + "=")); }, "invalid pull manifest input"},
      {"manifest pull id", [&] { return Outcome(client().GetPullManifest(ctx_, s, "pl_short", kToken)); }, "invalid pull manifest input"},
      {"blob size 20 MiB + 1", [&] { return Outcome(client().DownloadPullBlob(ctx_, s, kPullID, digest, kToken, 20'971'521, into)); }, "invalid pull blob input"},
      {"blob size -1", [&] { return Outcome(client().DownloadPullBlob(ctx_, s, kPullID, digest, kToken, -1, into)); }, "invalid pull blob input"},
      {"blob digest as path", [&] { return Outcome(client().DownloadPullBlob(ctx_, s, kPullID, "../x", kToken, 1, into)); }, "invalid pull blob input"},
      {"complete token", [&] { return Outcome(client().CompletePull(ctx_, s, kPullID, "short")); }, "invalid pull complete input"},
      {"cancel slug", [&] { return Outcome(client().CancelPull(ctx_, "a_x", kPullID, kToken)); }, "invalid pull cancel input"},
      {"restore offset deadline", [&] { return restore([](RestoreInput& in) { in.replay_not_after = timestamp::Timestamp::Parse("2030-01-01T00:00:00+00:00").value(); }); }, "invalid restore input"},
      {"restore zero deadline", [&] { return restore([](RestoreInput& in) { in.replay_not_after = timestamp::Timestamp(); }); }, "invalid restore input"},
      {"restore base 0", [&] { return restore([](RestoreInput& in) { in.base_revision = 0; }); }, "invalid restore input"},
      {"restore key of 129", [&] { return restore([](RestoreInput& in) { in.idempotency_key = "ck_" + std::string(126, 'a'); }); }, "invalid restore input"},
      {"restore nil lease", [&] { return restore([](RestoreInput& in) { in.lease_id = uuid::UUID(); }); }, "invalid restore input"},
      {"restore source 0", [&] { return restore([](RestoreInput& in) { in.source_revision = 0; }); }, "invalid restore input"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
  EXPECT_TRUE(fake_.Requests().empty());
  // The function that builds the canonical request refuses a default input by itself, without a
  // client in between.
  EXPECT_TRUE(CanonicalRestoreRequest(RestoreInput{}).error().Is(kInvalidRestoreRequest));
}

// Runs the same faults against four endpoints. Their expected results differ in just two ways:
// whether the answer has a body to parse, and whether that body is parsed strictly.
TEST_F(PullTest, FaultTable) {
  Published p = Create();
  Commit(p, kSite);
  // A real begin, so that the manifest and cancel paths name a pull the fake knows. The begin row
  // repeats this key and is therefore a replay of this pull.
  auto pull = client().BeginPull(ctx_, p.slug, p.workspace, "ck_faults", TokenHash()).value();
  const std::string base = "/api/artifacts/" + p.slug;
  const std::string pulls = base + "/pulls/" + pull.public_id;
  RestoreInput restore = Restore(p, 1, "ck_fault_restore");
  // success is the status the endpoint normally answers, and invalid is the client's error for a
  // body that breaks the rules, empty where no body is read. strict marks an answer in which
  // unknown or repeated keys are errors; here that is the restore. The cancel row stands last
  // because the manifest rows that expect "ok" need a pull that is still pending.
  struct Endpoint {
    const char* name;
    const char* method;
    std::string path;
    int success;
    std::function<std::string()> call;
    std::string invalid;
    bool strict;
  } endpoints[] = {
      {"begin", "POST", base + "/pulls", 201, [&] { return Outcome(client().BeginPull(ctx_, p.slug, p.workspace, "ck_faults", TokenHash())); }, "invalid pull response", false},
      {"manifest", "GET", pulls + "/manifest", 200, [&] { return Outcome(client().GetPullManifest(ctx_, p.slug, pull.public_id, kToken)); }, "invalid pull manifest response", false},
      {"restore", "POST", base + "/revisions/1/restore", 201, [&] { return Outcome(client().RestoreRevision(ctx_, restore)); }, "invalid restore response", true},
      {"cancel", "POST", pulls + "/cancel", 204, [&] { return Outcome(client().CancelPull(ctx_, p.slug, pull.public_id, kToken)); }, "", false},
  };
  for (const auto& e : endpoints) {
    // Cancel expects 204 and reads no body, so trailing data cannot spoil it and the call still
    // succeeds.
    const std::string bodied_or_ok = e.invalid.empty() ? "ok" : e.invalid;
    // A 2xx status that is not the expected one must not pass as success. For the manifest (200)
    // this gives 201; for begin, restore (201) and cancel (204) it gives 200.
    const int other_2xx = e.success == 200 ? 201 : 200;
    struct Row {
      Fault fault;
      std::string expected;
    } rows[] = {
        {Fault::Status(409, "revision_conflict"), "409 revision_conflict"},
        {Fault::Status(500, "internal"), "500 internal"},
        {Fault::Raw(other_2xx, "{}"), std::to_string(other_2xx) + " unknown_error"},
        {Fault::Of(Fault::Kind::kRedirect), "302 redirected"},
        {Fault::Of(Fault::Kind::kCutBody), "Voraveva API request failed"},
        {Fault::Of(Fault::Kind::kTrailingData), bodied_or_ok},
        {Fault::Of(Fault::Kind::kExtraKey), e.strict ? e.invalid : "ok"},
        {Fault::Of(Fault::Kind::kDuplicateKey), e.strict ? e.invalid : "ok"},
    };
    for (const auto& r : rows) {
      fake_.InjectFault(e.method, e.path, r.fault);
      EXPECT_EQ(e.call(), r.expected) << e.name << " / " << static_cast<int>(r.fault.kind);
      // Keeps a fault from reaching the next row or the next endpoint.
      fake_.ClearFaults();
    }
  }
  // A cancelled pull cannot complete, but the completion's own faults come first.
  fake_.InjectFault("POST", pulls + "/complete", Fault::Raw(201, "{}"));
  EXPECT_EQ(Outcome(client().CompletePull(ctx_, p.slug, pull.public_id, kToken)), "201 unknown_error");
  fake_.InjectFault("POST", pulls + "/complete", Fault::Of(Fault::Kind::kRedirect));
  EXPECT_EQ(Outcome(client().CompletePull(ctx_, p.slug, pull.public_id, kToken)), "302 redirected");
}

// Each broken download answer of the fake, and what the destination holds afterwards.
TEST_F(PullTest, DownloadFaultTable) {
  Published p = Create();
  Commit(p, kSite);
  auto pull = client().BeginPull(ctx_, p.slug, p.workspace, "ck_dl", TokenHash()).value();
  const SourceFile& file = kSite[0];
  const std::string digest = file.Entry().sha256;
  const std::string path = "/api/artifacts/" + p.slug + "/pulls/" + pull.public_id + "/blobs/" + digest;
  const std::string invalid = "invalid pull blob response";
  // Flipping the lowest bit of the first byte changes the content but not its length. The size
  // check passes, and the digest is left to catch it.
  std::string flipped = file.content;
  flipped[0] = static_cast<char>(flipped[0] ^ 1);
  // A row uses a corruption, which alters the blob the fake serves, or a fault, which replaces or
  // disturbs the answer, but not both. The media type is compared without regard to letter case,
  // yet a parameter after it is refused. The tag must be the strong, quoted, lower-case digest.
  // Status 206 is refused even with the complete content.
  struct Case {
    const char* name;
    json corruption;  // armed on the fake; null: none
    std::optional<Fault> fault;
    std::string expected;
  } cases[] = {
      {"as sent", nullptr, std::nullopt, "ok"},
      {"json type", {{"content_type", "application/json"}}, std::nullopt, invalid},
      {"type with charset", {{"content_type", "application/octet-stream; charset=utf-8"}}, std::nullopt, invalid},
      {"upper-case type", {{"content_type", "Application/Octet-Stream"}}, std::nullopt, "ok"},
      {"gzip encoding", {{"content_encoding", "gzip"}}, std::nullopt, invalid},
      {"one byte short", {{"body", file.content.substr(1)}}, std::nullopt, invalid},
      {"one byte long", {{"body", file.content + "x"}}, std::nullopt, invalid},
      {"weak tag", {{"etag", "W/\"" + digest + "\""}}, std::nullopt, invalid},
      {"tag without quotes", {{"etag", digest}}, std::nullopt, invalid},
      {"upper-case tag", {{"etag", "\"" + std::string(64, 'A') + "\""}}, std::nullopt, invalid},
      {"other content", {{"body", flipped}}, std::nullopt, invalid},
      {"not found", nullptr, Fault::Status(404, "not_found"), "404 not_found"},
      {"unauthenticated", nullptr, Fault::Status(401, "unauthenticated"), "401 unauthenticated"},
      {"redirect", nullptr, Fault::Of(Fault::Kind::kRedirect), "302 redirected"},
      {"status 206", nullptr, Fault::Raw(206, file.content, "application/octet-stream"), "206 unknown_error"},
      {"cut body", nullptr, Fault::Of(Fault::Kind::kCutBody), "Voraveva API request failed"},
      {"dropped", nullptr, Fault::Of(Fault::Kind::kApplyThenDrop), "Voraveva API request failed"},
      {"gzip fault", nullptr, Fault::Of(Fault::Kind::kGzip), invalid},
  };
  for (const auto& c : cases) {
    if (!c.corruption.is_null()) {
      json args = c.corruption;
      // The corruption is armed for one blob, named by its digest. It has to be the digest
      // downloaded below, or the row would test an intact answer.
      args["sha256"] = digest;
      fake_.Control("corrupt_pull_blob", args);
    }
    if (c.fault) fake_.InjectFault("GET", path, *c.fault);
    // A new destination for each row, so that bytes kept by mistake show up in the row that caused
    // them.
    StringDestination into;
    EXPECT_EQ(Outcome(client().DownloadPullBlob(ctx_, p.slug, pull.public_id, digest, kToken, file.Entry().size, into)),
              c.expected)
        << c.name;
    // A caller must never be left with bytes that failed a check. This matters most for the
    // flipped content, where the mismatch can be known only after the last byte has arrived.
    EXPECT_EQ(into.bytes(), c.expected == "ok" ? file.content : "") << c.name;
    fake_.ClearFaults();
  }
}

// A blob download is a large transfer: a slow but steady answer completes past the client's
// total time-out, which still bounds the client's ordinary exchanges.
TEST_F(PullTest, SlowSteadyDownloadOutlastsTheTotalTimeout) {
  Published p = Create();
  Commit(p, kSite);
  auto pull = client().BeginPull(ctx_, p.slug, p.workspace, "ck_slow", TokenHash()).value();
  const SourceFile& file = kSite[0];
  const std::string pulls = "/api/artifacts/" + p.slug + "/pulls/" + pull.public_id;
  // The answer arrives in steps of 60 ms. Four steps already take 240 ms, more than the 200 ms
  // total time-out of the client below.
  fake_.InjectFault("GET", pulls + "/blobs/" + file.Entry().sha256,
                    Fault::Trickle(static_cast<int>(file.content.size()), std::chrono::milliseconds(60)));
  HTTPClient short_total{testing::LoopbackTransport(), std::chrono::milliseconds(200), {1, std::chrono::seconds(10)}};
  // A second client with the same credential. The set-up above goes through the fixture's own
  // client and is not subject to the short time-out.
  auto slow = Client::NewAuthenticated(fake_.origin(), short_total, installation_.credential).value();
  StringDestination into;
  EXPECT_EQ(Outcome(slow.DownloadPullBlob(ctx_, p.slug, pull.public_id, file.Entry().sha256, kToken,
                                          file.Entry().size, into)),
            "ok");
  EXPECT_EQ(into.bytes(), file.content);

  // The counterpart: a manifest is an ordinary exchange, so an answer held back for an hour is
  // given up and reported as a failed request. Without this half, a client with no time-out at all
  // would pass the test.
  fake_.InjectFault("GET", pulls + "/manifest", Fault::Delay(std::chrono::hours(1)));
  EXPECT_EQ(Outcome(slow.GetPullManifest(ctx_, p.slug, pull.public_id, kToken)), "Voraveva API request failed");
}

// A transport that answers one streamed exchange from a script: the head, the body in pieces,
// then success or a broken transfer.
class ScriptedTransport final : public Transport {
 public:
  // Handed to the sink before the first piece and returned again in the response. The test below
  // relies on their order when it replaces a single value.
  std::vector<HeaderField> headers;
  std::vector<std::string> chunks;
  // The break comes after all the pieces have been delivered, so the client has already taken in
  // bytes when the transfer fails.
  bool breaks = false;

  // Fails every ordinary exchange, so a download that did not use Stream could not succeed in this
  // test.
  base::Result<TransportResponse> Do(const base::Context&, const TransportRequest&) const override {
    return base::Error(kTransportFailed);
  }
  base::Result<TransportResponse> Stream(const base::Context&, const TransportRequest&, BodySink& sink) const override {
    // The head comes before any byte, which lets the sink refuse an answer by its headers. An
    // error from the sink, here or on a write, ends the stream at once and is passed back as it
    // is.
    RETURN_IF_ERROR(sink.Start(200, headers));
    for (const auto& c : chunks) RETURN_IF_ERROR(sink.Write(c));
    if (breaks) return base::Error(kTransportFailed);
    // The body is empty because its bytes have already gone to the sink.
    return TransportResponse{200, headers, "", false};
  }
};

// Accepts the first piece and refuses the next, so that the failure comes in the middle of a
// download with bytes already kept.
class RefusingDestination final : public BlobDestination {
 public:
  base::Status Write(std::string_view bytes) override {
    if (!kept_.empty()) return base::Error::New("disk full");
    kept_.append(bytes);
    return base::Ok();
  }
  // Records the call as well as emptying the buffer. An empty buffer alone would look the same as
  // a destination that was never written to.
  void Discard() override {
    kept_.clear();
    discarded_ = true;
  }
  std::string kept_;
  bool discarded_ = false;
};

TEST(PullDownloadStream, BrokenStreamsLeaveNothingBehind) {
  const std::string content = "0123456789";
  const std::string digest = crypto::Sha256Hex(content);
  // The declared length is independent of the pieces, so a script can promise 10 bytes and deliver
  // 9 or 11. The tag is that of the ten digits unless a case replaces it.
  auto script = [&](std::vector<std::string> chunks, bool breaks, std::int64_t declared) {
    auto t = std::make_shared<ScriptedTransport>();
    t->headers = {{"Content-Type", "application/octet-stream"}, {"Content-Length", std::to_string(declared)},
                  {"ETag", "\"" + digest + "\""}};
    t->chunks = std::move(chunks);
    t->breaks = breaks;
    return t;
  };
  // Against a declared and expected size of 10, the pieces add up to 5 + 5 = 10, 5 + 4 = 9 and
  // then a break, 5 + 6 = 11, and 10 + 1 = 11. The surplus byte is tried both inside a piece and
  // alone, because a client that stopped counting at 10 would miss the second.
  struct Case {
    const char* name;
    std::shared_ptr<ScriptedTransport> transport;
    std::string expected;
  } cases[] = {
      {"in pieces", script({"01234", "56789"}, false, 10), "ok"},
      {"ends one byte early", script({"01234", "5678"}, true, 10), "Voraveva API request failed"},
      {"one byte beyond", script({"01234", "56789x"}, false, 10), "invalid pull blob response"},
      {"byte beyond in its own piece", script({"0123456789", "x"}, false, 10), "invalid pull blob response"},
      {"length past the signed 64-bit range", script({"0123456789"}, false, 10), "invalid pull blob response"},
  };
  // The script takes its length as a signed 64-bit number, whose largest value is
  // 9223372036854775807, so this larger one is written into the header afterwards. Index 1 is
  // Content-Length, and the case must stay last in the table for this line to find it.
  cases[std::size(cases) - 1].transport->headers[1].value = "9999999999999999999";
  const std::string credential = "ic_" + std::string(43, 'c');
  const std::string pull = "pl_AAAAAAAAAAAAAAAAAAAAAA";
  for (const auto& c : cases) {
    // The scripted transport answers in place of the network, so the origin needs to be well
    // formed but is not contacted.
    auto client = Client::NewAuthenticated("https://example.com", {c.transport}, credential).value();
    StringDestination into;
    EXPECT_EQ(Outcome(client.DownloadPullBlob(base::Context::Background(), "a_AAAAAAAAAAAAAAAA", pull, digest,
                                              std::string(43, 'T'), 10, into)),
              c.expected)
        << c.name;
    EXPECT_EQ(into.bytes(), c.expected == "ok" ? content : "") << c.name;
  }

  // The stream itself is complete and correct here, so the destination's refusal of the second
  // piece is the one cause of failure. It surfaces as the general request error and not as "disk
  // full".
  auto client = Client::NewAuthenticated("https://example.com", {script({"01234", "56789"}, false, 10)}, credential).value();
  RefusingDestination refusing;
  EXPECT_EQ(Outcome(client.DownloadPullBlob(base::Context::Background(), "a_AAAAAAAAAAAAAAAA", pull, digest,
                                            std::string(43, 'T'), 10, refusing)),
            "Voraveva API request failed");
  // Both checks are needed: the first shows that the client asked for the clean-up, the second
  // that the piece already kept is gone.
  EXPECT_TRUE(refusing.discarded_);
  EXPECT_TRUE(refusing.kept_.empty());

  // An empty blob: declared length 0, no body, the digest of nothing.
  auto empty = Client::NewAuthenticated("https://example.com", {[&] {
                                          auto t = script({}, false, 0);
                                          // Index 2 is the ETag. The script fills in the digest of
                                          // the ten digits, which would not match an empty body.
                                          t->headers[2].value = "\"" + crypto::Sha256Hex("") + "\"";
                                          return t;
                                        }()},
                                        credential)
                   .value();
  StringDestination nothing;
  EXPECT_EQ(Outcome(empty.DownloadPullBlob(base::Context::Background(), "a_AAAAAAAAAAAAAAAA", pull, crypto::Sha256Hex(""),
                                           std::string(43, 'T'), 0, nothing)),
            "ok");
}

// The fake's answers are replaced by hand-made ones, so the client's checks can be tried on
// answers the fake would not give. Each builder starts from a valid answer and lets a row change
// one thing, which leaves that change as the cause of a refusal.
TEST_F(PullTest, AnswerRules) {
  Published p = Create();
  Commit(p, kSite);
  const std::string base = "/api/artifacts/" + p.slug;
  // Has the form of a digest but is not the hash of an empty manifest, which the row with a
  // differing manifest hash depends on.
  const std::string hash = std::string(64, 'a');
  auto begin = [&](const std::function<void(json&)>& change) {
    json a = {{"pull_id", kPullID}, {"status", "pending"}, {"revision", 1}, {"manifest_hash", hash}, {"expires_at", "2026-08-13T10:00:00Z"}};
    change(a);
    return a.dump();
  };
  // Has no expires_at, unlike the begin answer, since a completion must be accepted without one.
  auto complete = [&](const std::function<void(json&)>& change) {
    json a = {{"pull_id", kPullID}, {"status", "completed"}, {"revision", 1}, {"manifest_hash", hash}};
    change(a);
    return a.dump();
  };
  // File count and total size stand exactly at their limits, 1,000 and 100 * 1024 * 1024 =
  // 104,857,600. The unchanged answer shows that the limits themselves are allowed, and the broken
  // rows add one to each.
  auto restored = [&](const std::function<void(json&)>& change) {
    json a = {{"artifact_slug", p.slug}, {"revision_id", kOtherUUID}, {"revision_number", 2}, {"manifest_hash", hash},
              {"event_seq", 5}, {"file_count", 1000}, {"total_bytes", 104'857'600}, {"restored_from_revision", 1}};
    change(a);
    return a.dump();
  };
  // Asks for revision 2, while the begin answer built above says 1. That answer is valid for a
  // plain begin and must be refused for this bound one.
  PullBeginInput bound{p.slug, p.workspace, "ck_b", TokenHash(), 2, "ck_r"};
  Published held = p;
  // The client checks an answer against its own rules and against the request. A begin may report
  // any known state, so "expired" passes and "open" does not, while a completion must say
  // "completed". The pull id must be the one asked for, and the manifest hash must match the files
  // listed, even when there are none.
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    int status;
    std::string body;
    std::function<std::string()> call;
    std::string expected;
  } cases[] = {
      {"begin as sent", "POST", base + "/pulls", 201, begin([](json&) {}), [&] { return Outcome(client().BeginPull(ctx_, p.slug, p.workspace, "ck_b", TokenHash())); }, "ok"},
      {"begin any state", "POST", base + "/pulls", 201, begin([](json& a) { a["status"] = "expired"; }), [&] { return Outcome(client().BeginPull(ctx_, p.slug, p.workspace, "ck_b", TokenHash())); }, "ok"},
      {"begin revision 0", "POST", base + "/pulls", 201, begin([](json& a) { a["revision"] = 0; }), [&] { return Outcome(client().BeginPull(ctx_, p.slug, p.workspace, "ck_b", TokenHash())); }, "invalid pull response"},
      {"begin id of 21", "POST", base + "/pulls", 201, begin([](json& a) { a["pull_id"] = "pl_AAAAAAAAAAAAAAAAAAAAA"; }), [&] { return Outcome(client().BeginPull(ctx_, p.slug, p.workspace, "ck_b", TokenHash())); }, "invalid pull response"},
      {"begin expiry not a time", "POST", base + "/pulls", 201, begin([](json& a) { a["expires_at"] = "soon"; }), [&] { return Outcome(client().BeginPull(ctx_, p.slug, p.workspace, "ck_b", TokenHash())); }, "invalid pull response"},
      {"begin unknown state", "POST", base + "/pulls", 201, begin([](json& a) { a["status"] = "open"; }), [&] { return Outcome(client().BeginPull(ctx_, p.slug, p.workspace, "ck_b", TokenHash())); }, "invalid pull response"},
      {"target answered another revision", "POST", base + "/pulls", 201, begin([](json&) {}), [&] { return Outcome(client().BeginTargetPull(ctx_, bound)); }, "invalid pull response"},
      {"manifest other pull", "GET", base + "/pulls/" + kPullID + "/manifest", 200,
       json{{"pull_id", "pl_BBBBBBBBBBBBBBBBBBBBBB"}, {"revision", 1}, {"manifest_hash", content::Manifest().hash()}, {"files", json::array()}}.dump(),
       [&] { return Outcome(client().GetPullManifest(ctx_, p.slug, kPullID, kToken)); }, "invalid pull manifest response"},
      {"manifest hash differs", "GET", base + "/pulls/" + kPullID + "/manifest", 200,
       json{{"pull_id", kPullID}, {"revision", 1}, {"manifest_hash", hash}, {"files", json::array()}}.dump(),
       [&] { return Outcome(client().GetPullManifest(ctx_, p.slug, kPullID, kToken)); }, "invalid pull manifest response"},
      {"manifest empty", "GET", base + "/pulls/" + kPullID + "/manifest", 200,
       json{{"pull_id", kPullID}, {"revision", 1}, {"manifest_hash", content::Manifest().hash()}, {"files", json::array()}}.dump(),
       [&] { return Outcome(client().GetPullManifest(ctx_, p.slug, kPullID, kToken)); }, "ok"},
      {"complete still pending", "POST", base + "/pulls/" + kPullID + "/complete", 200, complete([](json& a) { a["status"] = "pending"; }),
       [&] { return Outcome(client().CompletePull(ctx_, p.slug, kPullID, kToken)); }, "invalid pull complete response"},
      {"complete other pull", "POST", base + "/pulls/" + kPullID + "/complete", 200, complete([](json& a) { a["pull_id"] = "pl_BBBBBBBBBBBBBBBBBBBBBB"; }),
       [&] { return Outcome(client().CompletePull(ctx_, p.slug, kPullID, kToken)); }, "invalid pull complete response"},
      {"cancel answered 200", "POST", base + "/pulls/" + kPullID + "/cancel", 200, "{}",
       [&] { return Outcome(client().CancelPull(ctx_, p.slug, kPullID, kToken)); }, "200 unknown_error"},
      {"restore as sent", "POST", base + "/revisions/1/restore", 201, restored([](json&) {}),
       [&] { return Outcome(client().RestoreRevision(ctx_, Restore(held, 1, "ck_r"))); }, "ok"},
  };
  for (const auto& c : cases) {
    fake_.InjectFault(c.method, c.path, Fault::Raw(c.status, c.body));
    EXPECT_EQ(c.call(), c.expected) << c.name;
  }
  // All start from the answer accepted in the last row above. The request has base 1 and source 1,
  // so the revision must be 1 + 1 = 2 and the source 1; answers of 3 and 2 are well formed but
  // belong to another request.
  struct Restored {
    const char* name;
    std::function<void(json&)> change;
  } broken[] = {
      {"revision not base + 1", [](json& a) { a["revision_number"] = 3; }},
      {"1,001 files", [](json& a) { a["file_count"] = 1001; }},
      {"too many bytes", [](json& a) { a["total_bytes"] = 104'857'601; }},
      {"event 0", [](json& a) { a["event_seq"] = 0; }},
      {"upper-case hash", [](json& a) { a["manifest_hash"] = std::string(64, 'A'); }},
      {"other source", [](json& a) { a["restored_from_revision"] = 2; }},
      {"extra key", [](json& a) { a["note"] = "x"; }},
      {"nil id", [](json& a) { a["revision_id"] = kNilUUID; }},
  };
  for (const auto& b : broken) {
    // The change is applied to a freshly built answer for each row, so one row's damage does not
    // carry over into the next.
    fake_.InjectFault("POST", base + "/revisions/1/restore", Fault::Raw(201, restored(b.change)));
    EXPECT_EQ(Outcome(client().RestoreRevision(ctx_, Restore(held, 1, "ck_r"))), "invalid restore response") << b.name;
  }
}

}  // namespace
}  // namespace apiclient
