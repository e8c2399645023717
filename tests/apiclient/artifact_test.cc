// Artifacts, workspaces, blobs, manifests, history matching and change sets against the fake:
// the publish chain end to end, the fake's refusals of a change set, input rules (nothing sent),
// one fault table over every endpoint, and the answer rules of each endpoint as tables.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "artifact_fixture.h"
#include "platform/wine.h"
#include "support/bytes_body.h"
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

// The manifest hash of kSite, written out by hand.
std::string SiteManifestHash() {
  // The hash covers a compact JSON array whose objects hold path, sha256, size and mime_type in
  // that order, with no spaces and the size as a bare number. kSite already stands in path order,
  // so nothing is sorted here. Adding a file to kSite out of that order, or a path that needs JSON
  // escaping, would call for more than this loop does.
  std::string json = "[";
  for (const auto& f : kSite) {
    content::File e = f.Entry();
    // The text is longer than "[" from the second file on, so the comma goes between objects and
    // not before the first.
    if (json.size() > 1) json += ",";
    json += R"({"path":")" + e.path + R"(","sha256":")" + e.sha256 + R"(","size":)" + std::to_string(e.size) +
            R"(,"mime_type":")" + e.mime_type + R"("})";
  }
  return crypto::Sha256Hex(json + "]");
}

// Follows one artifact from creation to revision 1 and checks both sides: the exact requests the
// service received, and what the read endpoints answer afterwards. Later steps use the slug,
// workspace and revision that earlier steps stored in `p`, so the order is fixed.
TEST_F(ArtifactTest, PublishChainMakesRevisionOne) {
  Published p = Create();
  // Create returns a value and so cannot use the ASSERT macros; it reports a failure and returns
  // an empty slug. This line is what stops the test in that case.
  ASSERT_FALSE(p.slug.empty());
  auto registered = fake_.Requests().back();
  // The whole body is compared, so the order of the keys and the wire text of the registration
  // mode are pinned as well as the values.
  EXPECT_EQ(registered.body, R"({"device_name":"laptop","idempotency_key":"ck_first","registration_mode":"create_or_replay"})");

  // The first blob is already on the service: only the second is uploaded.
  support::BytesBody first_body(kSite[0].content);
  // The size declared with a blob must equal the size its body reports;
  // BadInputsAreRefusedBeforeSending shows a size of 5 with a body of 4 bytes refused.
  BlobUpload first{kSite[0].Entry().sha256, static_cast<std::int64_t>(kSite[0].content.size()), &first_body};
  ASSERT_EQ(Outcome(client().UploadBlob(ctx_, p.slug, p.workspace, first)), "ok");
  // Forgets the upload above, so that the PUT requests counted below are those Commit makes
  // itself.
  fake_.ClearRequests();
  Commit(p, kSite);
  std::vector<std::string> uploads;
  for (const auto& r : fake_.Requests()) {
    // Path and query are joined because the workspace travels in the query and not in the path.
    if (r.method == "PUT") uploads.push_back(r.path + "?" + r.query);
  }
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0], "/api/artifacts/" + p.slug + "/blobs/" + kSite[1].Entry().sha256 + "?workspace_id=" + p.workspace.String());
  // The change set is the last request Commit sends. Input would ask for the base manifest before
  // it, but not here, where the revision is still 0.
  auto commit = fake_.Requests().back();
  EXPECT_TRUE(commit.body.starts_with(R"({"workspace_id":")" + p.workspace.String() + R"(","lease_id":")")) << commit.body;
  EXPECT_NE(commit.body.find(R"("changes":[{"path":"index.html","op":"upsert","sha256":")"), std::string::npos);
  // A first revision deletes nothing, yet the confirmation key is still sent, with an empty
  // string.
  EXPECT_TRUE(commit.body.ends_with(R"("change_summary":"update","confirmed_deletion_hash":""})")) << commit.body;
  EXPECT_EQ(p.revision, 1);

  auto manifest = client().GetManifest(ctx_, p.slug, 1);
  ASSERT_OK(manifest);
  EXPECT_EQ(manifest->revision, 1);
  // Compares the client's hash with the one built by hand, so a change in how the client writes
  // out a manifest shows up here.
  EXPECT_EQ(manifest->manifest.hash(), SiteManifestHash());
  EXPECT_EQ(manifest->manifest.file_count(), 2);
  EXPECT_EQ(fake_.Requests().back().query, "revision=1");

  auto artifact = client().GetArtifact(ctx_, p.slug);
  ASSERT_OK(artifact);
  EXPECT_EQ(artifact->current_revision, 1);
  EXPECT_EQ(artifact->permission, Permission::kOwner);
  EXPECT_EQ(artifact->room_url, client().RoomURL(p.slug).value());
  auto ws = client().GetWorkspace(ctx_, p.slug, p.workspace);
  ASSERT_TRUE(ws.ok());
  // Committing moved the workspace to revision 1. Before a commit the value is absent, as
  // RegistrationReplaysByKeyAndMode checks.
  EXPECT_EQ(ws->last_synced_revision, 1);
  // The files are given in the reverse of their path order and still match fully. 10'000 is the
  // top of the scale: HistoryMatchAndCommitAnswers has 10'001 refused.
  auto match = client().HistoryMatch(ctx_, p.slug, p.workspace, std::vector<content::File>{kSite[1].Entry(), kSite[0].Entry()});
  ASSERT_OK(match);
  EXPECT_EQ(match->matched_revision, 1);
  EXPECT_FALSE(match->stale);
  EXPECT_EQ(match->score, 10'000);
}

// A blob whose body is read as it is sent: a large one arrives whole, piece by piece; one whose
// source fails partway (its file changed, say) answers the source's own error, and the service,
// which never had the whole body, takes nothing of it.
TEST_F(ArtifactTest, ABlobIsSentAsItsSourceGivesIt) {
  Published p = Create();
  // 3 << 20 is 3,145,728 bytes, below the service limit of 20 MiB and far more than a small read
  // buffer holds.
  const std::string large(3 << 20, 'L');
  support::BytesBody whole(large);
  ASSERT_EQ(Outcome(client().UploadBlob(ctx_, p.slug, p.workspace, {crypto::Sha256Hex(large), 3 << 20, &whole})), "ok");
  auto negotiated = client().NegotiateBlobs(ctx_, p.slug, p.workspace, {crypto::Sha256Hex(large)});
  ASSERT_OK(negotiated);
  // An empty list of missing blobs means that the service now holds this one under its digest.
  EXPECT_EQ(*negotiated, std::vector<std::string>{});

  // Gives half of its bytes, then fails.
  struct FailingHalfway final : BodySource {
    // size() reports the full 1,048,576 bytes while Read stops at 524,288. The declared size
    // therefore agrees with the source, the check before sending passes, and the failure comes in
    // the middle of the transfer.
    std::string bytes = std::string(1 << 20, 'h');
    std::size_t at = 0;
    std::uint64_t size() const override { return bytes.size(); }
    base::Result<std::size_t> Read(std::span<char> buffer) override {
      if (at >= bytes.size() / 2) return base::Error::New("the file changed");
      // The last good piece is cut to end exactly at the half. With a buffer of 65,536 bytes,
      // eight reads succeed and the ninth returns the error.
      const std::size_t n = std::min(buffer.size(), bytes.size() / 2 - at);
      std::copy_n(bytes.data() + at, n, buffer.data());
      at += n;
      return n;
    }
    // Going back to the start makes a second attempt possible, but it would fail at the same byte,
    // so the outcome does not depend on whether the client tries again.
    base::Status Rewind() override {
      at = 0;
      return base::Ok();
    }
  } halfway;
  // This is the digest of all the bytes, including the half that is never given. Negotiating it
  // afterwards asks for the blob a complete upload would have stored.
  const std::string digest = crypto::Sha256Hex(halfway.bytes);
  fake_.ClearRequests();
  EXPECT_EQ(Outcome(client().UploadBlob(ctx_, p.slug, p.workspace, {digest, 1 << 20, &halfway})), "the file changed");
  negotiated = client().NegotiateBlobs(ctx_, p.slug, p.workspace, {digest});
  ASSERT_OK(negotiated);
  // The digest comes back as missing, so the partial body was not stored under it.
  EXPECT_EQ(*negotiated, std::vector<std::string>{digest});
}

// The idempotency key decides which workspace a registration means. A known key answers the same
// workspace in replay mode. An unknown key is refused in replay mode and creates a second
// workspace in create mode, even though the device name is the same. The refusal has to be tried
// before "ck_other" is created, since afterwards that key would be known.
TEST_F(ArtifactTest, RegistrationReplaysByKeyAndMode) {
  Published p = Create("ck_same");
  auto again = client().RegisterWorkspaceDurable(ctx_, p.slug, "laptop", "ck_same", WorkspaceRegistrationMode::kReplayOnly);
  ASSERT_OK(again);
  EXPECT_EQ(again->id, p.workspace);
  EXPECT_FALSE(again->last_synced_revision.has_value());
  EXPECT_EQ(Outcome(client().RegisterWorkspaceDurable(ctx_, p.slug, "laptop", "ck_other", WorkspaceRegistrationMode::kReplayOnly)),
            "409 workspace_registration_unprovable");
  auto other = client().RegisterWorkspaceDurable(ctx_, p.slug, "laptop", "ck_other", WorkspaceRegistrationMode::kCreateOrReplay);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->id, p.workspace);
}

// Starts from a change set the service would accept and spoils one thing at a time, then shows
// that the refusals left nothing behind by committing the unspoiled set. The last part covers
// replay under a used key and a commit after the lease was released.
TEST_F(ArtifactTest, ChangeSetNeedsLeaseEpochBaseAndBlobs) {
  Published p = Create();
  // An ASSERT that fails inside Commit returns from Commit alone; the test would go on with a
  // revision of 0.
  Commit(p, kSite);
  SourceFile fresh{"new.txt", "new", "text/plain"};
  support::BytesBody body(fresh.content);
  // The 3 is the length of "new". The "size differs from blob" case declares 4 for the same
  // digest.
  BlobUpload blob{fresh.Entry().sha256, 3, &body};
  ASSERT_EQ(Outcome(client().UploadBlob(ctx_, p.slug, p.workspace, blob)), "ok");
  // Against revision 1 this keeps index.html, adds new.txt and leaves out js/app.js. Input
  // therefore fills in a deletion hash for js/app.js, and changes[1] in the cases below is
  // new.txt.
  std::vector<SourceFile> next = {kSite[0], fresh};
  struct Case {
    const char* name;
    std::function<void(CommitInput&)> change;
    std::string expected;
  } cases[] = {
      {"stale base", [](CommitInput& in) { in.base_revision = 0; }, "409 revision_conflict"},
      {"future base", [](CommitInput& in) { in.base_revision = 2; }, "409 revision_conflict"},
      {"old epoch", [](CommitInput& in) { in.lease_epoch -= 1; }, "409 lease_lost"},
      {"other lease", [](CommitInput& in) { in.lease_id = uuid::Parse(kOtherUUID).value(); }, "409 lease_lost"},
      {"unknown blob", [](CommitInput& in) { in.changes[1].sha256 = std::string(64, 'a'); }, "409 blob_missing"},
      {"size differs from blob", [](CommitInput& in) { in.changes[1].size = 4; }, "409 blob_missing"},
      {"dot-dot path", [](CommitInput& in) { in.changes[1].path = "../x"; }, "400 invalid_path"},
      {"same path twice", [](CommitInput& in) { in.changes[1].path = in.changes[0].path; }, "400 invalid_path"},
      {"deletion not confirmed", [](CommitInput& in) { in.confirmed_deletion_hash.clear(); }, "409 deletion_hash_mismatch"},
      {"other deletions confirmed",
       [](CommitInput& in) { in.confirmed_deletion_hash = content::DeletionHash(std::vector<std::string>{"index.html"})->hash; },
       "409 deletion_hash_mismatch"},
      {"deletion confirmed when none is made",
       [](CommitInput& in) {
         // Putting js/app.js back leaves nothing deleted, while the hash Input computed still
         // confirms its deletion.
         in.changes.push_back({"js/app.js", ChangeOp::kUpsert, kSite[1].Entry().sha256, kSite[1].Entry().size, "text/javascript"});
       },
       "409 deletion_hash_mismatch"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own key, "ck_refused0", "ck_refused1" and so on, so that no answer can be
    // a replay of, or a mismatch with, an earlier case.
    CommitInput in = Input(p, next, "ck_refused" + std::to_string(n++));
    // The change is made after Input has filled in the lease, base and deletion hash, so the rest
    // of the set stays valid and the expected code belongs to this one change.
    c.change(in);
    EXPECT_EQ(Outcome(client().CommitChangeSet(ctx_, in)), c.expected) << c.name;
  }
  // The next revision would hold 14 + 3 = 17 bytes, which is over 10 and well under 1000.
  fake_.Control("set_artifact_quota", {{"slug", p.slug}, {"bytes", 10}});
  EXPECT_EQ(Outcome(client().CommitChangeSet(ctx_, Input(p, next, "ck_quota"))), "413 quota_exceeded");
  // The quota has to be raised again here, or the good change set below would be refused as well.
  fake_.Control("set_artifact_quota", {{"slug", p.slug}, {"bytes", 1000}});

  // After all refusals the artifact is still at revision 1; a good change set makes revision 2,
  // and its replay under the same key answers the same revision.
  auto done = client().CommitChangeSet(ctx_, Input(p, next, "ck_good"));
  ASSERT_OK(done);
  EXPECT_EQ(done->revision_number, 2);
  EXPECT_EQ(done->file_count, 2);
  // `p` still records revision 1, because the commit above went straight to the client and not
  // through Commit. The input is therefore identical, and its base is now behind the artifact's
  // revision 2. That it succeeds shows that a known key is answered before the base is compared.
  auto replay = client().CommitChangeSet(ctx_, Input(p, next, "ck_good"));
  ASSERT_TRUE(replay.ok());
  EXPECT_EQ(replay->revision_id, done->revision_id);
  // A key stands for one exact change set: the same key with another summary is refused rather
  // than answered with the old revision.
  auto changed = Input(p, next, "ck_good");
  changed.change_summary = "other";
  EXPECT_EQ(Outcome(client().CommitChangeSet(ctx_, changed)), "409 idempotency_mismatch");
  ASSERT_EQ(Outcome(client().ReleaseLease(ctx_, p.slug, Condition(p))), "ok");
  // The base is stale here too, since `p` stays at 1 while the artifact is at 2. The answer names
  // the lease, so the lease is checked before the base. The new key keeps this from being a
  // replay.
  EXPECT_EQ(Outcome(client().CommitChangeSet(ctx_, Input(p, next, "ck_late"))), "409 lease_lost");
}

// A second user meets the same artifact first without a grant and then as viewer, commenter and
// editor. All three may read it and register a workspace; of these, the editor alone gets a lease.
TEST_F(ArtifactTest, PermissionsOfOtherUsers) {
  Published p = Create();
  Commit(p, kSite);
  // Commit left the owner holding a lease. It is given back so that it cannot stand in the way of
  // the editor's attempt below.
  ASSERT_EQ(Outcome(client().ReleaseLease(ctx_, p.slug, Condition(p))), "ok");
  auto other = fake_.AddInstallation();
  Client guest = Client::NewAuthenticated(fake_.origin(), http_, other.credential).value();
  // Without a grant the answer is the same 404 a missing artifact gives, so the guest does not
  // learn that it exists.
  EXPECT_EQ(Outcome(guest.GetArtifact(ctx_, p.slug)), "404 not_found");
  struct Case {
    const char* permission;
    Permission expected;
    std::string register_outcome;
    std::string lease_outcome;
  } cases[] = {
      {"viewer", Permission::kViewer, "ok", "403 forbidden"},
      {"commenter", Permission::kCommenter, "ok", "403 forbidden"},
      {"editor", Permission::kEditor, "ok", "ok"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each round grants the same user again, and the new permission takes the place of the one
    // before.
    fake_.Control("grant_artifact", {{"slug", p.slug}, {"user_id", other.user_id}, {"permission", c.permission}});
    auto seen = guest.GetArtifact(ctx_, p.slug);
    ASSERT_OK(seen);
    EXPECT_EQ(seen->permission, c.expected);
    EXPECT_EQ(seen->current_revision, 1);
    // A new key in each round registers a new workspace, so the lease is tried on one made under
    // the permission being tested.
    auto ws = guest.RegisterWorkspaceDurable(ctx_, p.slug, "guest", "ck_guest" + std::to_string(n++),
                                             WorkspaceRegistrationMode::kCreateOrReplay);
    EXPECT_EQ(Outcome(ws), c.register_outcome) << c.permission;
    if (ws.ok()) {
      EXPECT_EQ(Outcome(guest.AcquireLease(ctx_, p.slug, ws->id)), c.lease_outcome) << c.permission;
    }
  }
  // A workspace belongs to the user who registered it.
  EXPECT_EQ(Outcome(guest.AcquireLease(ctx_, p.slug, p.workspace)), "409 workspace_invalid");
}

// Ties the defaults of a new HTTPClient to the constants of the content and task code, so that
// changing one without the other fails here.
TEST(HTTPClientLimits, AreTheServiceLimits) {
  const HTTPClient http;
  EXPECT_EQ(http.max_blob_bytes, content::kMaxBlobBytes);
  EXPECT_EQ(http.max_bundle_file_bytes, task::kMaxBundleFileBytes);
}

// Calls each method with one bad argument and expects the client's own error text. The check after
// the loop proves that none of the calls reached the service. The test then sends values that sit
// exactly on the limits, to show that the rules do not refuse too much.
TEST_F(ArtifactTest, BadInputsAreRefusedBeforeSending) {
  Published p = Create();
  const Client limited = WithFileLimit(kSmallFileLimit);
  // Creating the artifact sent requests of its own. They are dropped so that an empty list later
  // means the refused calls sent nothing.
  fake_.ClearRequests();
  const auto ws = p.workspace;
  const std::string s = p.slug;
  // A default-constructed UUID is the nil one.
  const uuid::UUID nil;
  // The lambda takes title, key, target, but the struct is filled as title, target, key. All three
  // are strings, so swapping two of them would still compile.
  auto task = [](std::string title, std::string key, std::string target) {
    return TaskScopedArtifactCreateInput{std::move(title), std::move(target), std::move(key)};
  };
  const std::string t = "t_AAAAAAAAAAAAAAAA";
  const char* task_input = "invalid task-scoped Voraveva create input";
  const std::string digest = kSite[0].Entry().sha256;
  // 20 MiB is 20 × 1,048,576 = 20,971,520 bytes; this is one more.
  const std::string over_service_bytes(20'971'521, 'x');
  const std::string over_client_bytes(kSmallFileLimit + 1, 'x');
  // Apart from `four`, which is declared as 5 bytes, each body is as long as its case declares.
  // The limits and digest rules are therefore not hidden behind a size mismatch.
  support::BytesBody four("abcd"), one("x"), over_service(over_service_bytes), over_client(over_client_bytes);
  // The calls are stored as lambdas and run in the loop, after the requests were cleared. The NUL
  // title needs its explicit length of 3, because a string built from the bare literal would end
  // at "a".
  struct Case {
    const char* name;
    std::function<std::string()> call;
    std::string expected;
  } cases[] = {
      {"title with leading space", [&] { return Outcome(client().CreateArtifactForTask(ctx_, task(" x", "k", t))); }, task_input},
      {"empty title", [&] { return Outcome(client().CreateArtifactForTask(ctx_, task("", "k", t))); }, task_input},
      {"title of 201 bytes", [&] { return Outcome(client().CreateArtifactForTask(ctx_, task(std::string(201, 'x'), "k", t))); }, task_input},
      {"title with NUL", [&] { return Outcome(client().CreateArtifactForTask(ctx_, task(std::string("a\0b", 3), "k", t))); }, task_input},
      {"key of 129 bytes", [&] { return Outcome(client().CreateArtifactForTask(ctx_, task("x", std::string(129, 'k'), t))); }, task_input},
      {"key with 0x80", [&] { return Outcome(client().CreateArtifactForTask(ctx_, task("x", "k\x80", t))); }, task_input},
      {"artifact slug as target", [&] { return Outcome(client().CreateArtifactForTask(ctx_, task("x", "k", s))); }, task_input},
      {"bad slug", [&] { return Outcome(client().GetArtifact(ctx_, "a_short")); }, "invalid Voraveva slug"},
      {"registration key ck_", [&] { return Outcome(client().RegisterWorkspaceDurable(ctx_, s, "d", "ck_", WorkspaceRegistrationMode::kCreateOrReplay)); }, "invalid workspace registration input"},
      {"registration mode", [&] { return Outcome(client().RegisterWorkspaceDurable(ctx_, s, "d", "ck_a", static_cast<WorkspaceRegistrationMode>(7))); }, "invalid workspace registration input"},
      {"registration slug", [&] { return Outcome(client().RegisterWorkspaceDurable(ctx_, "x", "d", "ck_a", WorkspaceRegistrationMode::kReplayOnly)); }, "invalid Voraveva slug"},
      {"nil workspace", [&] { return Outcome(client().GetWorkspace(ctx_, s, nil)); }, "invalid workspace input"},
      {"negotiate nil workspace", [&] { return Outcome(client().NegotiateBlobs(ctx_, s, nil, {})); }, "invalid blob negotiation input"},
      {"upload size 5, 4 bytes", [&] { return Outcome(client().UploadBlob(ctx_, s, ws, {digest, 5, &four})); }, "invalid blob upload input"},
      {"upload without a body", [&] { return Outcome(client().UploadBlob(ctx_, s, ws, {digest, 1, nullptr})); }, "invalid blob upload input"},
      {"upload of 20 MiB + 1", [&] { return Outcome(client().UploadBlob(ctx_, s, ws, {digest, 20'971'521, &over_service})); }, "invalid blob upload input"},
      {"upload over the client's limit", [&] { return Outcome(limited.UploadBlob(ctx_, s, ws, {digest, kSmallFileLimit + 1, &over_client})); }, "invalid blob upload input"},
      {"upload digest upper-case", [&] { return Outcome(client().UploadBlob(ctx_, s, ws, {"A" + digest.substr(1), 1, &one})); }, "invalid blob upload input"},
      {"upload digest as path", [&] { return Outcome(client().UploadBlob(ctx_, s, ws, {"../../x", 1, &one})); }, "invalid blob upload input"},
      {"manifest revision 0", [&] { return Outcome(client().GetManifest(ctx_, s, 0)); }, "invalid manifest input"},
      {"history without list", [&] { return Outcome(client().HistoryMatch(ctx_, s, ws, std::nullopt)); }, "invalid history match input"},
      {"history bad path", [&] { return Outcome(client().HistoryMatch(ctx_, s, ws, std::vector<content::File>{{"../x", digest, 1, "text/plain"}})); }, "invalid_path"},
      {"commit slug", [&] { CommitInput in; in.artifact_slug = "a_"; return Outcome(client().CommitChangeSet(ctx_, in)); }, "invalid Voraveva slug"},
      {"room url slug", [&] { return Outcome(client().RoomURL("t_AAAAAAAAAAAAAAAA")); }, "invalid Voraveva slug"},
      {"unauthenticated client", [&] { return Outcome(anonymous().GetArtifact(ctx_, s)); }, "authenticated Voraveva API client is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
  EXPECT_TRUE(fake_.Requests().empty());
  // The largest accepted values are sent.
  EXPECT_EQ(Outcome(client().CreateArtifactForTask(ctx_, task(std::string(200, 'x'), std::string(128, 'k'), t))), "ok");
  // Exactly the limit of the narrower client; one byte more was refused above. This upload does
  // reach the service, so it carries the real digest of its bytes.
  std::string big(kSmallFileLimit, 'x');
  support::BytesBody big_body(big);
  EXPECT_EQ(Outcome(limited.UploadBlob(ctx_, s, ws, {crypto::Sha256Hex(big), kSmallFileLimit, &big_body})), "ok");
}

// Every endpoint under the faults a broken or refusing service produces.
TEST_F(ArtifactTest, FaultTable) {
  Published p = Create();
  Commit(p, kSite);
  const std::string base = "/api/artifacts/" + p.slug;
  const std::string digest = kSite[0].Entry().sha256;
  TaskScopedArtifactCreateInput task{"Task site", "t_AAAAAAAAAAAAAAAA", "key-1"};
  // Built once, so each call in the commit rows sends the same set under the same key. Once a call
  // has been applied although its answer was lost, the later ones are replays. A fresh key would
  // meet a base that is no longer current.
  CommitInput again = Input(p, kSite, "ck_fault_commit");
  struct Endpoint {
    const char* name;
    const char* method;
    std::string path;
    int success;
    std::function<std::string()> call;
    std::string invalid;  // the response error; empty for an answer without a body
    // True where the client refuses an answer with an unknown or repeated key: registration and
    // history match. The other endpoints ignore both.
    bool strict;
  } endpoints[] = {
      {"create", "POST", "/api/artifacts", 201, [&] { return Outcome(client().CreateArtifact(ctx_, "x")); }, "invalid Voraveva response", false},
      {"create for task", "POST", "/api/artifacts", 201, [&] { return Outcome(client().CreateArtifactForTask(ctx_, task)); }, "invalid Voraveva response", false},
      {"get", "GET", base, 200, [&] { return Outcome(client().GetArtifact(ctx_, p.slug)); }, "invalid Voraveva response", false},
      {"register", "POST", base + "/workspaces", 201, [&] { return Outcome(client().RegisterWorkspaceDurable(ctx_, p.slug, "d", "ck_first", WorkspaceRegistrationMode::kReplayOnly)); }, "invalid workspace response", true},
      {"get workspace", "GET", base + "/workspaces/" + p.workspace.String(), 200, [&] { return Outcome(client().GetWorkspace(ctx_, p.slug, p.workspace)); }, "invalid workspace response", false},
      {"negotiate", "POST", base + "/blobs/negotiate", 200, [&] { return Outcome(client().NegotiateBlobs(ctx_, p.slug, p.workspace, {digest})); }, "invalid blob negotiation response", false},
      {"upload", "PUT", base + "/blobs/" + digest, 204, [&] { support::BytesBody body(kSite[0].content); return Outcome(client().UploadBlob(ctx_, p.slug, p.workspace, {digest, 14, &body})); }, "", false},
      {"manifest", "GET", base + "/manifest", 200, [&] { return Outcome(client().GetManifest(ctx_, p.slug, 1)); }, "invalid manifest response", false},
      {"history match", "POST", base + "/history-match", 200, [&] { return Outcome(client().HistoryMatch(ctx_, p.slug, p.workspace, std::vector<content::File>{})); }, "invalid history match response", true},
      {"commit", "POST", base + "/changesets", 201, [&] { return Outcome(client().CommitChangeSet(ctx_, again)); }, "invalid commit response", false},
  };
  for (const auto& e : endpoints) {
    // Upload answers 204 and has no body to read, so malformed or trailing bytes do not turn its
    // success into an error.
    const std::string bodied_or_ok = e.invalid.empty() ? "ok" : e.invalid;
    const std::string strict_or_ok = e.strict ? e.invalid : "ok";
    // A success status other than the expected one must not pass. For commit, which expects 201,
    // the row sends 200 and wants "200 unknown_error"; for manifest it sends 201.
    const int other_2xx = e.success == 200 ? 201 : 200;
    // The rows are built anew for each endpoint, because several expected texts depend on its
    // success status and strictness. A body cut short and a dropped connection give the same text,
    // so the caller cannot tell from it whether the change was applied.
    struct Row {
      Fault fault;
      std::string expected;
    } rows[] = {
        {Fault::Status(409, "revision_conflict"), "409 revision_conflict"},
        {Fault::Raw(503, "<html>busy</html>", "text/html"), "503 unknown_error"},
        {Fault::Raw(other_2xx, "{}"), std::to_string(other_2xx) + " unknown_error"},
        {Fault::Of(Fault::Kind::kRedirect), "302 redirected"},
        {Fault::Of(Fault::Kind::kCutBody), "Voraveva API request failed"},
        {Fault::Of(Fault::Kind::kApplyThenDrop), "Voraveva API request failed"},
        {Fault::Of(Fault::Kind::kExtraKey), strict_or_ok},
        {Fault::Of(Fault::Kind::kDuplicateKey), strict_or_ok},
        {Fault::Raw(e.success, "{"), bodied_or_ok},
        {Fault::Of(Fault::Kind::kTrailingData), bodied_or_ok},
    };
    for (const auto& r : rows) {
      fake_.InjectFault(e.method, e.path, r.fault);
      EXPECT_EQ(e.call(), r.expected) << e.name << " / fault " << static_cast<int>(r.fault.kind) << " " << r.fault.body;
      // Clears the fault before the next row, so that no call meets a fault meant for another.
      fake_.ClearFaults();
    }
    // Bytes after a 204 that it does not announce: libcurl sees them and closes the connection.
    // Wine's WinHTTP cannot, but there the transport keeps no connection, so the next exchange
    // never meets them.
    if (e.invalid.empty() && platform::WineVersion()) {
      // The faults are cleared by now, so this is a plain upload that must succeed right after the
      // trailing-bytes row.
      EXPECT_EQ(e.call(), "ok") << e.name;
    }
  }
}

// Builds a valid answer for `slug` and lets `change` spoil it. `change` receives the inner object,
// before it is wrapped in "artifact", so the cases can name members such as "title" directly.
json Summary(const std::string& slug, const std::string& origin, const std::function<void(json&)>& change) {
  json a = {{"public_slug", slug},  {"title", "Site"},          {"current_revision", 0}, {"permission", "editor"},
            {"updated_at", "2026-12-14T10:00:00+02:00"}, {"room_url", origin + "/artifacts/" + slug}};
  change(a);
  return {{"artifact", a}};
}

TEST_F(ArtifactTest, SummaryRules) {
  // No artifact with this slug is created. The answers are injected, so what matters is that the
  // slug has a valid form and passes the client's input check.
  const std::string slug = "a_AAAAAAAAAAAAAAAA";
  const std::string origin = client().base_url();
  // The room URL must be exactly the client's origin, "/artifacts/" and the slug; even a trailing
  // slash is refused. The task id case changes the URL together with the slug, so that the two
  // still agree and the slug is what is wrong.
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    bool ok;
  } cases[] = {
      {"as sent", [](json&) {}, true},
      {"revision -1", [](json& a) { a["current_revision"] = -1; }, false},
      {"empty title", [](json& a) { a["title"] = ""; }, false},
      {"room url with slash", [&](json& a) { a["room_url"] = origin + "/artifacts/" + slug + "/"; }, false},
      {"room url elsewhere", [&](json& a) { a["room_url"] = "https://example.com/artifacts/" + slug; }, false},
      {"permission admin", [](json& a) { a["permission"] = "admin"; }, false},
      {"updated_at not a time", [](json& a) { a["updated_at"] = "yesterday"; }, false},
      {"task id as slug", [&](json& a) { a["public_slug"] = "t_AAAAAAAAAAAAAAAA"; a["room_url"] = origin + "/artifacts/t_AAAAAAAAAAAAAAAA"; }, false},
      {"revision as text", [](json& a) { a["current_revision"] = "0"; }, false},
      {"extra member ignored", [](json& a) { a["color"] = "red"; }, true},
  };
  for (const auto& c : cases) {
    fake_.InjectFault("GET", "/api/artifacts/" + slug, Fault::Raw(200, Summary(slug, origin, c.change).dump()));
    EXPECT_EQ(Outcome(client().GetArtifact(ctx_, slug)), c.ok ? "ok" : "invalid Voraveva response") << c.name;
  }
  // Here the outer "artifact" member is absent altogether.
  fake_.InjectFault("GET", "/api/artifacts/" + slug, Fault::Raw(200, R"({"title":"x"})"));
  EXPECT_EQ(Outcome(client().GetArtifact(ctx_, slug)), "invalid Voraveva response");
  // Permissions are ordered: owner satisfies a demand for editor, commenter does not.
  EXPECT_TRUE(AtLeast(Permission::kOwner, Permission::kEditor));
  EXPECT_FALSE(AtLeast(Permission::kCommenter, Permission::kEditor));
}

// Feeds the client hand-written answers for registration, workspace lookup, blob negotiation and
// manifests. An answer is accepted when it is well formed and also fits the question: the same
// workspace, the same revision, and no digest that was not asked for.
TEST_F(ArtifactTest, WorkspaceNegotiationAndManifestAnswers) {
  Published p = Create();
  const std::string base = "/api/artifacts/" + p.slug;
  const std::string ws = p.workspace.String();
  const std::string digest = kSite[0].Entry().sha256;
  const std::string other = kSite[1].Entry().sha256;
  // The hash is passed in and not computed from the files, so a case can pair a file list with a
  // hash that does not belong to it.
  auto manifest = [&](std::int64_t revision, const std::string& hash, json files) {
    return json{{"revision", revision}, {"manifest_hash", hash}, {"files", std::move(files)}}.dump();
  };
  // These values must equal kSite[0].Entry(), with 14 as the length of its content, because
  // one_hash below is computed from that entry.
  json one = json::array({{{"path", "index.html"}, {"sha256", digest}, {"size", 14}, {"mime_type", "text/html"}}});
  json folded = one;
  folded.push_back({{"path", "INDEX.html"}, {"sha256", digest}, {"size", 14}, {"mime_type", "text/html"}});
  const std::string one_hash = content::BuildManifest(std::vector<content::File>{kSite[0].Entry()}).value().hash();
  // In "missing as a path" the client asks for the very string the answer returns, so the rule
  // against unrequested digests cannot be what refuses it; the form of the digest is.
  // "registration without revision" passes because a workspace that was never synced has none.
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    int status;
    std::function<std::string()> call;
    std::string expected;
  } cases[] = {
      {"registration nil id", "POST", base + "/workspaces", R"({"workspace_id":")" + kNilUUID + "\"}", 201,
       [&] { return Outcome(client().RegisterWorkspaceDurable(ctx_, p.slug, "d", "ck_first", WorkspaceRegistrationMode::kReplayOnly)); }, "invalid workspace response"},
      {"registration repeated key", "POST", base + "/workspaces", R"({"workspace_id":")" + ws + R"(","workspace_id":")" + ws + "\"}", 201,
       [&] { return Outcome(client().RegisterWorkspaceDurable(ctx_, p.slug, "d", "ck_first", WorkspaceRegistrationMode::kReplayOnly)); }, "invalid workspace response"},
      {"registration without revision", "POST", base + "/workspaces", R"({"workspace_id":")" + ws + "\"}", 201,
       [&] { return Outcome(client().RegisterWorkspaceDurable(ctx_, p.slug, "d", "ck_first", WorkspaceRegistrationMode::kReplayOnly)); }, "ok"},
      {"other workspace", "GET", base + "/workspaces/" + ws, R"({"workspace_id":")" + kOtherUUID + "\"}", 200,
       [&] { return Outcome(client().GetWorkspace(ctx_, p.slug, p.workspace)); }, "invalid workspace response"},
      {"missing empty", "POST", base + "/blobs/negotiate", R"({"missing":[]})", 200,
       [&] { return Outcome(client().NegotiateBlobs(ctx_, p.slug, p.workspace, {digest})); }, "ok"},
      {"missing null", "POST", base + "/blobs/negotiate", R"({"missing":null})", 200,
       [&] { return Outcome(client().NegotiateBlobs(ctx_, p.slug, p.workspace, {digest})); }, "invalid blob negotiation response"},
      {"missing absent", "POST", base + "/blobs/negotiate", R"({})", 200,
       [&] { return Outcome(client().NegotiateBlobs(ctx_, p.slug, p.workspace, {digest})); }, "invalid blob negotiation response"},
      {"missing not asked for", "POST", base + "/blobs/negotiate", R"({"missing":[")" + other + "\"]}", 200,
       [&] { return Outcome(client().NegotiateBlobs(ctx_, p.slug, p.workspace, {digest})); }, "invalid blob negotiation response"},
      {"missing as a path", "POST", base + "/blobs/negotiate", R"({"missing":["../../etc"]})", 200,
       [&] { return Outcome(client().NegotiateBlobs(ctx_, p.slug, p.workspace, {"../../etc"})); }, "invalid blob negotiation response"},
      {"manifest other revision", "GET", base + "/manifest", manifest(2, one_hash, one), 200,
       [&] { return Outcome(client().GetManifest(ctx_, p.slug, 1)); }, "invalid manifest response"},
      {"manifest hash differs", "GET", base + "/manifest", manifest(1, std::string(64, '0'), one), 200,
       [&] { return Outcome(client().GetManifest(ctx_, p.slug, 1)); }, "invalid manifest response"},
      {"manifest case-folded twins", "GET", base + "/manifest", manifest(1, one_hash, folded), 200,
       [&] { return Outcome(client().GetManifest(ctx_, p.slug, 1)); }, "invalid manifest response"},
      {"manifest as sent", "GET", base + "/manifest", manifest(1, one_hash, one), 200,
       [&] { return Outcome(client().GetManifest(ctx_, p.slug, 1)); }, "ok"},
  };
  for (const auto& c : cases) {
    fake_.InjectFault(c.method, c.path, Fault::Raw(c.status, c.body));
    EXPECT_EQ(c.call(), c.expected) << c.name;
  }
  // Order is kept.
  fake_.InjectFault("POST", base + "/blobs/negotiate", Fault::Raw(200, R"({"missing":[")" + other + R"(",")" + digest + "\"]}"));
  auto missing = client().NegotiateBlobs(ctx_, p.slug, p.workspace, {digest, other});
  ASSERT_TRUE(missing.ok());
  // The request named `digest` first and the answer names `other` first. The client returns the
  // order of the answer, neither sorted nor put back into the order of the request.
  EXPECT_EQ(*missing, (std::vector<std::string>{other, digest}));
}

TEST_F(ArtifactTest, HistoryMatchAndCommitAnswers) {
  Published p = Create();
  const std::string path = "/api/artifacts/" + p.slug + "/history-match";
  // `matched` is raw JSON so that it can be null or a number. The rows on either side of each
  // limit show the rules: a stale answer needs a matched revision and a score of at least 9'000;
  // without a match the score must be 0; a matched revision starts at 1; and the score stays
  // within 0 to 10'000.
  struct Match {
    bool stale;
    json matched;
    int score;
    bool ok;
  } matches[] = {
      {true, 4, 8'999, false}, {true, 4, 9'000, true},  {true, nullptr, 9'500, false}, {false, nullptr, 1, false},
      {false, nullptr, 0, true}, {false, 0, 0, false}, {false, 3, 0, true},          {false, 3, 10'001, false},
      {false, 3, -1, false},
  };
  for (const auto& m : matches) {
    json body = {{"stale", m.stale}, {"matched_revision", m.matched}, {"score", m.score}};
    fake_.InjectFault("POST", path, Fault::Raw(200, body.dump()));
    // An empty file list is a valid question, unlike the absent list that
    // BadInputsAreRefusedBeforeSending has refused.
    EXPECT_EQ(Outcome(client().HistoryMatch(ctx_, p.slug, p.workspace, std::vector<content::File>{})),
              m.ok ? "ok" : "invalid history match response")
        << body.dump();
  }

  // Makes a commit answer that fits an empty change set on a new artifact, revision 1 with no
  // files and no bytes, and then applies the case's change.
  auto answer = [&](const std::function<void(json&)>& change) {
    json a = {{"artifact_slug", p.slug}, {"revision_id", kOtherUUID}, {"revision_number", 1}, {"manifest_hash", std::string(64, 'a')},
              {"event_seq", 1}, {"file_count", 0}, {"total_bytes", 0}};
    change(a);
    return a.dump();
  };
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string expected;
  } cases[] = {
      {"as sent", [](json&) {}, "ok"},
      {"other slug", [](json& a) { a["artifact_slug"] = "a_BBBBBBBBBBBBBBBB"; }, "invalid commit response"},
      {"revision 0", [](json& a) { a["revision_number"] = 0; }, "invalid commit response"},
      {"nil revision id", [](json& a) { a["revision_id"] = kNilUUID; }, "invalid commit response"},
      {"revision id not a UUID", [](json& a) { a["revision_id"] = "r1"; }, "invalid commit response"},
  };
  const std::string commit = "/api/artifacts/" + p.slug + "/changesets";
  for (const auto& c : cases) {
    fake_.InjectFault("POST", commit, Fault::Raw(201, answer(c.change)));
    // `p` has no lease and revision 0, so Input asks for no base manifest and the commit is the
    // one request sent. The injected 201 stands in for the service's own verdict, which leaves the
    // client's check of the answer as the thing tested.
    EXPECT_EQ(Outcome(client().CommitChangeSet(ctx_, Input(p, {}, "ck_x"))), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace apiclient
