// Task resolution, task updates and update bundles through the real client against the fake:
// publishing a chain of updates, preparing a snapshot's bundle and streaming its files with the
// download token, the input rules, and the fault tables.
#include <gtest/gtest.h>

#include "artifact_fixture.h"
#include "crypto/hash.h"
#include "support/status.h"
#include "task_fixture.h"

namespace apiclient {
namespace {

using fakeservice::Fault;
using testing::ArtifactTest;
using testing::kSite;
using testing::Published;
using testing::CollectingSink;
using testing::Outcome;
using testing::TaskAPITest;

const std::string kUpdateSlug = "a_DDDDDDDDDDDDDDDD";
constexpr std::int64_t kRevision = 7;

class TaskUpdates : public TaskAPITest {
 protected:
  void SetUp() override {
    TaskAPITest::SetUp();
    // The three files hold 15, 8 and 6 bytes, numbers that BundleFilesStreamWithTheirToken counts
    // on. The image needs its explicit length of 6, since a string made from the bare literal
    // would end at the NUL byte. Cover.png is listed last here although the manifest puts it
    // first.
    fake_.AddArtifactSnapshot(kUpdateSlug, kRevision,
                              {{"index.html", "text/html", "<h1>Report</h1>"},
                               {"data/figures.csv", "text/csv", "a,b\n1,2\n"},
                               {"Cover.png", "image/png", std::string("\x89PNG\0\x01", 6)}});
  }

  // A task and the update origin its chain starts from.
  std::pair<std::string, std::string> TaskWithOrigin() {
    std::string id = NewTask(true).public_id;
    // The chain's first parent is not the task's own id but an origin with an id of its own, which
    // the first context page carries.
    auto page = client().GetTaskContext(ctx_, {team_, id, task::TaskContextPurpose::kAgent, 1, ""});
    EXPECT_OK(page);
    return {id, page.ok() ? page->update_origin_public_id : ""};
  }

  // A goal update that the client accepts as it stands. Tests change fields of it to reach the
  // other kinds or to break a rule, and each call asks Key() for a key, so a replay has to reuse
  // the struct and not call this again.
  task::TaskUpdatePublishInput Goal(const std::string& task, const std::string& parent) {
    task::TaskUpdatePublishInput in;
    in.team_id = team_;
    in.task_public_id = task;
    in.parent_public_id = parent;
    in.kind = task::TaskUpdateKind::kGoal;
    in.title = "Draft ready";
    in.body = "The figures are in.";
    in.snapshot = task::TaskUpdateSnapshotInput{kUpdateSlug, kRevision};
    in.idempotency_key = Key();
    return in;
  }

  std::string BundlePath(const task::TaskUpdateBundlePrepareInput& b) const {
    return TaskPath(b.task_public_id) + "/updates/" + b.update_public_id + "/bundle";
  }

  // A published goal update and its prepared bundle.
  std::pair<task::TaskUpdateBundlePrepareInput, task::TaskUpdateBundlePrepareResult> PreparedBundle() {
    auto [id, origin] = TaskWithOrigin();
    auto published = client().PublishTaskUpdate(ctx_, Goal(id, origin));
    EXPECT_OK(published);
    task::TaskUpdateBundlePrepareInput bundle{team_, id, published.ok() ? published->update.public_id : ""};
    auto prepared = client().PrepareTaskUpdateBundle(ctx_, bundle);
    EXPECT_OK(prepared);
    // After a failed prepare the result is an empty one, with no files in its manifest;
    // BundleFilesStreamWithTheirToken therefore asserts the file count before it indexes.
    return {bundle, prepared.ok() ? *prepared : task::TaskUpdateBundlePrepareResult{}};
  }
};

TEST_F(TaskUpdates, ResolveFindsTheTeamOfATask) {
  std::string id = NewTask().public_id;
  auto resolved = client().ResolveTask(ctx_, id);
  ASSERT_OK(resolved);
  EXPECT_EQ(resolved->team_id, team_);
  EXPECT_EQ(resolved->task_public_id, id);
  EXPECT_EQ(fake_.Requests().back().path, "/api/tasks/" + id + "/resolve");
  // The first id has the right form and so reaches the service, which does not know it; the second
  // has the prefix of an artifact slug and is stopped by the client.
  EXPECT_EQ(Outcome(client().ResolveTask(ctx_, "t_ZZZZZZZZZZZZZZZZ")), "404 not_found");
  EXPECT_EQ(Outcome(client().ResolveTask(ctx_, "a_ZZZZZZZZZZZZZZZZ")), "invalid Task resolve input");
}

TEST_F(TaskUpdates, PublishAChainOfUpdates) {
  auto [id, origin] = TaskWithOrigin();
  task::TaskUpdatePublishInput goal = Goal(id, origin);
  auto first = client().PublishTaskUpdate(ctx_, goal);
  ASSERT_OK(first);
  // The body is compared as text: branch_name is sent as null when unset, not left out, and
  // neither the team, the task nor the key appears in it.
  EXPECT_EQ(fake_.Requests().back().body, R"({"parent_public_id":")" + origin +
                                              R"(","kind":"goal","branch_name":null,"title":"Draft ready",)"
                                              R"("body":"The figures are in.","snapshot":{"artifact_slug":")" +
                                              kUpdateSlug + R"(","revision":7}})");
  ASSERT_TRUE(first->update.snapshot);
  EXPECT_EQ(first->update.snapshot->files.size(), 3u);
  EXPECT_EQ(first->task.public_id, id);

  task::TaskUpdatePublishInput branch = Goal(id, first->update.public_id);
  branch.kind = task::TaskUpdateKind::kBranch;
  branch.branch_name = "shorter-version";
  branch.snapshot.reset();
  auto second = client().PublishTaskUpdate(ctx_, branch);
  ASSERT_OK(second);
  EXPECT_EQ(second->update.parent_public_id, first->update.public_id);
  EXPECT_EQ(second->update.branch_name, "shorter-version");

  // Replayed by key, refused with another body under the same key.
  auto replayed = client().PublishTaskUpdate(ctx_, goal);
  ASSERT_OK(replayed);
  EXPECT_EQ(replayed->update.public_id, first->update.public_id);
  // Only the title changes while the key stays, so a key alone is not enough for a replay: the
  // content has to be the same too.
  goal.title = "Draft two";
  EXPECT_EQ(Outcome(client().PublishTaskUpdate(ctx_, goal)), "409 idempotency_mismatch");
  EXPECT_EQ(Outcome(client().PublishTaskUpdate(ctx_, Goal(id, "tu_ZZZZZZZZZZZZZZZZ"))), "409 parent_not_found");
  auto missing = Goal(id, origin);
  missing.snapshot->revision = 99;
  EXPECT_EQ(Outcome(client().PublishTaskUpdate(ctx_, missing)), "404 snapshot_not_found");
}

TEST_F(TaskUpdates, BundleFilesStreamWithTheirToken) {
  auto [bundle, prepared] = PreparedBundle();
  ASSERT_EQ(prepared.manifest.files.size(), 3u);
  EXPECT_EQ(prepared.manifest.files[0].path, "Cover.png");
  // The limit is three times the files' total: 15 + 8 + 6 = 29 bytes, so 87.
  EXPECT_EQ(prepared.byte_limit, 3 * (15 + 8 + 6));
  // These two lines read the last request, which is still the prepare call here; after the loop it
  // would be a download. Preparing sends an empty object and no idempotency key.
  EXPECT_EQ(fake_.Requests().back().body, "{}");
  EXPECT_FALSE(fake_.Requests().back().HasHeader("Idempotency-Key"));
  for (const auto& file : prepared.manifest.files) {
    CollectingSink sink;
    ASSERT_EQ(Outcome(client().DownloadTaskUpdateBundleBlob(ctx_, bundle, file.sha256, prepared.download_token, sink)), "ok");
    EXPECT_EQ(static_cast<std::int64_t>(sink.bytes.size()), file.size) << file.path;
    EXPECT_EQ(crypto::Sha256Hex(sink.bytes), file.sha256) << file.path;
  }
  auto sent = fake_.Requests().back();
  EXPECT_EQ(sent.Header("Accept"), "application/octet-stream");
  EXPECT_EQ(sent.Header("X-Voraveva-Bundle-Token"), prepared.download_token);
  EXPECT_EQ(sent.Header("Authorization"), "Bearer " + installation_.credential);

  // An error from the sink comes back as the call's own outcome, so the caller sees its "disk
  // full" message and not a general request failure.
  CollectingSink refusing;
  refusing.refuse = true;
  const std::string digest = prepared.manifest.files[1].sha256;
  EXPECT_EQ(Outcome(client().DownloadTaskUpdateBundleBlob(ctx_, bundle, digest, prepared.download_token, refusing)),
            "disk full");
  CollectingSink sink;
  // Forty-three letters pass the client's check of the token's form, so it is the service that
  // refuses this one.
  EXPECT_EQ(Outcome(client().DownloadTaskUpdateBundleBlob(ctx_, bundle, digest, std::string(43, 'x'), sink)),
            "403 invalid_bundle_token");
  // Time moves on the fake's own clock, so nothing waits. The token worked until now, and eleven
  // minutes later the service no longer takes it.
  fake_.Advance(std::chrono::minutes(11));
  EXPECT_EQ(Outcome(client().DownloadTaskUpdateBundleBlob(ctx_, bundle, digest, prepared.download_token, sink)),
            "403 bundle_token_expired");
  // This sink was given to the two refused downloads; the body of an error answer must not end up
  // among the bytes of a file.
  EXPECT_TRUE(sink.bytes.empty());
}

TEST_F(TaskUpdates, AnUpdateWithoutSnapshotHasNoBundle) {
  auto [id, origin] = TaskWithOrigin();
  auto progress = Goal(id, origin);
  progress.kind = task::TaskUpdateKind::kProgress;
  progress.snapshot.reset();
  auto published = client().PublishTaskUpdate(ctx_, progress);
  ASSERT_OK(published);
  EXPECT_EQ(Outcome(client().PrepareTaskUpdateBundle(ctx_, {team_, id, published->update.public_id})),
            "409 bundle_unavailable");
}

TEST_F(TaskUpdates, ABlobDeclaringMoreThanTheFileLimitNeverReachesTheSink) {
  auto [bundle, prepared] = PreparedBundle();
  const std::string digest = prepared.manifest.files[0].sha256;
  std::string path = BundlePath(bundle) + "/blobs/" + digest;
  const Client limited = WithFileLimit(kSmallFileLimit);
  // One byte over the limit is refused from the announced size, before the sink is started, so the
  // caller is not left with part of a file.
  fake_.InjectFault("GET", path, Fault::Raw(200, std::string(kSmallFileLimit + 1, 'x'), "application/octet-stream"));
  CollectingSink sink;
  EXPECT_EQ(Outcome(limited.DownloadTaskUpdateBundleBlob(ctx_, bundle, digest, prepared.download_token, sink)),
            "invalid Task update bundle blob response");
  EXPECT_FALSE(sink.started);
  // Exactly the limit passes. The bytes are not those the digest names and the call still answers
  // ok, so a caller that needs the content to match has to hash it, as
  // BundleFilesStreamWithTheirToken does.
  fake_.InjectFault("GET", path, Fault::Raw(200, std::string(kSmallFileLimit, 'x'), "application/octet-stream"));
  EXPECT_EQ(Outcome(limited.DownloadTaskUpdateBundleBlob(ctx_, bundle, digest, prepared.download_token, sink)), "ok");
  EXPECT_EQ(sink.bytes.size(), static_cast<std::size_t>(kSmallFileLimit));
}

// An update's snapshot may name a revision the agent published itself: the service freezes that
// revision's files for the bundle, and only for callers who can view the artifact.
TEST_F(ArtifactTest, UpdateSnapshotOfAPublishedRevisionNeedsTheCallerToSeeIt) {
  Published p = Create();
  Commit(p, kSite);
  auto guest_installation = fake_.AddInstallation();
  Client guest = Client::NewAuthenticated(fake_.origin(), http_, guest_installation.credential).value();
  // Both users are in the team, so the guest's refusal below comes from the artifact, which it may
  // not view yet, and not from the task.
  const std::string team_text = fake_.AddTeam("Design", {installation_.user_id, guest_installation.user_id});
  const uuid::UUID team = uuid::Parse(team_text).value();
  const std::string task = fake_.AddTask(team_text, "Write the report");
  auto page = client().GetTaskContext(ctx_, {team, task, task::TaskContextPurpose::kAgent, 1, ""});
  ASSERT_OK(page);
  // The counter gives each update a key of its own: ck_snapshot1, ck_snapshot2 and so on. With one
  // fixed key the guest's publish after the grant could be taken for a repeat of the refused one.
  int keys = 0;
  auto update = [&](std::int64_t revision) {
    task::TaskUpdatePublishInput in;
    in.team_id = team;
    in.task_public_id = task;
    in.parent_public_id = page->update_origin_public_id;
    in.kind = task::TaskUpdateKind::kGoal;
    in.title = "Draft ready";
    in.body = "The site is up.";
    in.snapshot = task::TaskUpdateSnapshotInput{p.slug, revision};
    in.idempotency_key = "ck_snapshot" + std::to_string(++keys);
    return in;
  };
  // Revision 2 does not exist; revision 1 does, but the guest may not view it. Both get the same
  // answer, so the guest does not learn that the revision is there.
  EXPECT_EQ(Outcome(client().PublishTaskUpdate(ctx_, update(2))), "404 snapshot_not_found");
  EXPECT_EQ(Outcome(guest.PublishTaskUpdate(ctx_, update(1))), "404 snapshot_not_found");
  fake_.Control("grant_artifact", {{"slug", p.slug}, {"user_id", guest_installation.user_id}, {"permission", "viewer"}});
  ASSERT_OK(guest.PublishTaskUpdate(ctx_, update(1)));

  // The guest's update already has the origin as its parent, and this one names it again: a parent
  // may have more than one child.
  auto published = client().PublishTaskUpdate(ctx_, update(1));
  ASSERT_OK(published);
  ASSERT_TRUE(published->update.snapshot);
  ASSERT_EQ(published->update.snapshot->files.size(), kSite.size());
  task::TaskUpdateBundlePrepareInput bundle{team, task, published->update.public_id};
  auto prepared = client().PrepareTaskUpdateBundle(ctx_, bundle);
  ASSERT_OK(prepared);
  for (const auto& file : prepared->manifest.files) {
    CollectingSink sink;
    ASSERT_EQ(Outcome(client().DownloadTaskUpdateBundleBlob(ctx_, bundle, file.sha256, prepared->download_token, sink)), "ok");
    // The manifest's order need not be that of kSite, so the source is looked up by path, and
    // checked against end() before it is read.
    auto source = std::find_if(kSite.begin(), kSite.end(), [&](const auto& f) { return f.path == file.path; });
    ASSERT_NE(source, kSite.end()) << file.path;
    EXPECT_EQ(sink.bytes, source->content);
  }
}

TEST_F(TaskUpdates, BadInputIsRefusedBeforeSending) {
  // The ids only have to be well formed, since nothing should be sent. Their prefixes matter: t_
  // for the task, tu_ for the update, and two cases below fail by giving the task's id where an
  // update's is due.
  const std::string task = "t_AAAAAAAAAAAAAAAA", origin = "tu_AAAAAAAAAAAAAAAA";
  using Edit = std::function<void(task::TaskUpdatePublishInput&)>;
  struct PublishCase {
    const char* name;
    Edit edit;
  } publish_cases[] = {
      {"branch without name", [](auto& in) { in.kind = task::TaskUpdateKind::kBranch, in.snapshot.reset(); }},
      {"progress with name", [](auto& in) { in.kind = task::TaskUpdateKind::kProgress, in.branch_name = "b"; }},
      {"goal without snapshot", [](auto& in) { in.snapshot.reset(); }},
      {"title 513 bytes", [](auto& in) { in.title = std::string(513, 't'); }},
      {"body 8193 bytes", [](auto& in) { in.body = std::string(8193, 'b'); }},
      {"branch name 81 bytes",
       [](auto& in) { in.kind = task::TaskUpdateKind::kBranch, in.branch_name = std::string(81, 'n'); }},
      {"revision 0", [](auto& in) { in.snapshot->revision = 0; }},
      {"parent is a task", [&](auto& in) { in.parent_public_id = task; }},
  };
  for (const auto& c : publish_cases) {
    auto in = Goal(task, origin);
    c.edit(in);
    EXPECT_EQ(Outcome(client().PublishTaskUpdate(ctx_, in)), "invalid Task update publish input") << c.name;
  }
  task::TaskUpdateBundlePrepareInput bundle{team_, task, origin};
  EXPECT_EQ(Outcome(client().PrepareTaskUpdateBundle(ctx_, {team_, task, task})), "invalid Task update bundle input");
  const std::string digest(64, 'a');
  // The digest must be in lower-case hex and the token 43 characters long. 42 letters plus "+" or
  // "/" have the right length, so those rows fail on the character alone: both belong to standard
  // base64 but not to its URL-safe alphabet.
  struct BlobCase {
    const char* name;
    // A pointer, because the last row makes the same well-formed call through anonymous(), where
    // the missing credential is the only thing wrong.
    const Client* client;
    std::string digest, token;
  } blob_cases[] = {
      {"token of 42", &client(), digest, std::string(42, 'T')},
      {"token of 44", &client(), digest, std::string(44, 'T')},
      {"token with +", &client(), digest, std::string(42, 'T') + "+"},
      {"token with /", &client(), digest, std::string(42, 'T') + "/"},
      {"upper-case digest", &client(), std::string(64, 'A'), std::string(43, 'T')},
      {"no credential", &anonymous(), digest, std::string(43, 'T')},
  };
  for (const auto& c : blob_cases) {
    CollectingSink sink;
    EXPECT_EQ(Outcome(c.client->DownloadTaskUpdateBundleBlob(ctx_, bundle, c.digest, c.token, sink)),
              "invalid Task update bundle blob input")
        << c.name;
  }
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(TaskUpdates, FaultTable) {
  auto resolve = [&] {
    std::string id = NewTask().public_id;
    return testing::FaultTarget{"GET", "/api/tasks/" + id + "/resolve",
                                [&, id] { return Outcome(client().ResolveTask(ctx_, id)); }};
  };
  auto publish = [&] {
    // Named copies: a structured binding cannot be captured by every compiler yet.
    const auto [task_id, task_origin] = TaskWithOrigin();
    std::string id = task_id, origin = task_origin;
    return testing::FaultTarget{"POST", TaskPath(id) + "/updates", [&, id, origin] {
                                  return Outcome(client().PublishTaskUpdate(ctx_, Goal(id, origin)));
                                }};
  };
  auto prepare = [&] {
    auto [id, origin] = TaskWithOrigin();
    auto published = client().PublishTaskUpdate(ctx_, Goal(id, origin));
    EXPECT_TRUE(published.ok());
    task::TaskUpdateBundlePrepareInput bundle{team_, id, published.ok() ? published->update.public_id : ""};
    return testing::FaultTarget{"POST", BundlePath(bundle) + "/prepare",
                                [&, bundle] { return Outcome(client().PrepareTaskUpdateBundle(ctx_, bundle)); }};
  };
  // The update and bundle answers let a repeated key through, its last value counting.
  std::vector<testing::FaultOperation> ops = {
      {"ResolveTask", resolve, "invalid Task resolve response", R"({"team_id":5,"task_public_id":"t_AAAAAAAAAAAAAAAA"})",
       200, {}},
      {"PublishTaskUpdate", publish, "invalid Task update publish response", R"({"update":[],"task":{}})", 201,
       {{"duplicate key", "ok"}}},
      {"PrepareTaskUpdateBundle", prepare, "invalid Task update bundle prepare response",
       R"({"manifest":{"files":{}},"manifest_hash":"","download_token":"","expires_at":"","byte_limit":0})", 200,
       {{"duplicate key", "ok"}}},
  };
  // The rows' last column lists the faults whose outcome differs for that operation; resolving
  // lists none, so a repeated key gets the table's usual outcome there.
  testing::RunFaultTable(fake_, ops);
}

TEST_F(TaskUpdates, BlobFaultTable) {
  auto [bundle, prepared] = PreparedBundle();
  const std::string digest = prepared.manifest.files[0].sha256;
  const std::string path = BundlePath(bundle) + "/blobs/" + digest;
  // The redirect is given a code so that the outcome can show it: "302 moved" means the redirect's
  // own answer was reported and not followed.
  Fault redirect = Fault::Of(Fault::Kind::kRedirect);
  redirect.code = "moved";
  // A 206 is treated as an error although it is a 2xx, and its code is reported, while an error
  // body with a member beyond the code yields unknown_error instead. A cut-off body is a failed
  // request, so its outcome names no status.
  struct Case {
    const char* name;
    Fault fault;
    std::string outcome;
  } cases[] = {
      {"status", Fault::Status(404, "not_found"), "404 not_found"},
      {"error body not exact", Fault::Raw(410, R"({"code":"gone","x":1})"), "410 unknown_error"},
      {"other 2xx", Fault::Raw(206, R"({"code":"partial"})"), "206 partial"},
      {"cut-off body", Fault::Of(Fault::Kind::kCutBody), "Voraveva API request failed"},
      {"302", redirect, "302 moved"},
  };
  for (const auto& c : cases) {
    fake_.InjectFault("GET", path, c.fault);
    CollectingSink sink;
    EXPECT_EQ(Outcome(client().DownloadTaskUpdateBundleBlob(ctx_, bundle, digest, prepared.download_token, sink)),
              c.outcome)
        << c.name;
    // A fault that a case left unused must not meet the next one, which asks for the same path.
    fake_.ClearFaults();
  }
}

}  // namespace
}  // namespace apiclient
