// The pull engine through the service API client against the fake service over HTTP: the three
// ways into a workspace, the refusal of a dirty folder without force, and a pull stopped after a
// journal phase that the next call finishes. The artifact is published through the same client,
// so every record the engine sees has crossed the wire and the adapter.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "apiclient/fixture.h"
#include "crypto/hash.h"
#include "localpublish/mime_type.h"
#include "localsync/control.h"
#include "localsync/parallel_transfers.h"
#include "localsync/pull_api_client.h"
#include "platform/file.h"
#include "pull_harness.h"
#include "support/bytes_body.h"
#include "support/status.h"
#include "support/wine.h"

namespace localsync {
namespace {

using testing::Content;
using testing::PullHarness;
using testing::ReadTree;
using testing::Tree;

class PullThroughClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    fake_.SetTime(testing::TestEpoch());
    credential_ = fake_.AddInstallation().credential;
    // Every exchange on a connection of its own: a recovery comes after a pause a busy machine may
    // stretch past the fake's idle limit (apiclient::testing::OwnConnectionTransport says why).
    auto client = ClientOver(std::make_shared<apiclient::testing::OwnConnectionTransport>());
    ASSERT_TRUE(client.ok());
    client_.emplace(*client);
    bench_.api = NewClientPullAPI(*client_);
    Publish();
  }

  base::Result<apiclient::Client> ClientOver(std::shared_ptr<const apiclient::Transport> transport) {
    return apiclient::Client::NewAuthenticated(fake_.origin(), {std::move(transport), std::chrono::seconds(10)}, credential_);
  }

  // An artifact with PullHarness's revisions 1 and 2, committed from a workspace of its own.
  void Publish() {
    auto artifact = client_->CreateArtifact(ctx_, "Site");
    ASSERT_TRUE(artifact.ok());
    slug_ = artifact->public_slug;
    auto publisher = Register("ck_publisher");
    ASSERT_TRUE(publisher.ok());
    auto lease = client_->AcquireLease(ctx_, slug_, *publisher);
    ASSERT_TRUE(lease.ok());
    const Tree* previous = nullptr;
    for (const Tree& files : {PullHarness::Revision1(), PullHarness::Revision2()}) {
      apiclient::CommitInput in;
      in.artifact_slug = slug_;
      in.workspace_id = *publisher;
      in.lease_id = lease->id;
      in.lease_epoch = lease->epoch;
      in.base_revision = Current();
      in.idempotency_key = "ck_commit" + std::to_string(in.base_revision);
      for (const auto& [path, bytes] : files) {
        support::BytesBody body(bytes);
        apiclient::BlobUpload blob{crypto::Sha256Hex(bytes), static_cast<std::int64_t>(bytes.size()), &body};
        ASSERT_TRUE(client_->UploadBlob(ctx_, slug_, *publisher, blob).ok());
        in.changes.push_back({path, apiclient::ChangeOp::kUpsert, blob.sha256, blob.size,
                              std::string(localpublish::MimeType(path))});
      }
      in.change_summary = "update";
      // The service takes a revision that leaves paths out only when it confirms them.
      std::vector<std::string> deleted;
      for (const auto& [path, bytes] : previous != nullptr ? *previous : Tree()) {
        if (!files.contains(path)) deleted.push_back(path);
      }
      if (!deleted.empty()) in.confirmed_deletion_hash = content::DeletionHash(deleted)->hash;
      ASSERT_TRUE(client_->CommitChangeSet(ctx_, in).ok());
      previous = &files;
    }
    ASSERT_TRUE(client_->ReleaseLease(ctx_, slug_, {*publisher, lease->id, lease->epoch}).ok());
  }

  base::Result<uuid::UUID> Register(const std::string& key) {
    ASSIGN_OR_RETURN(auto workspace, client_->RegisterWorkspaceDurable(ctx_, slug_, "bench", key,
                                                                       apiclient::WorkspaceRegistrationMode::kCreateOrReplay));
    return workspace.id;
  }
  std::int64_t Current() { return client_->GetArtifact(ctx_, slug_)->current_revision; }
  content::Manifest ManifestOf(std::int64_t revision) { return client_->GetManifest(ctx_, slug_, revision)->manifest; }

  // A clean checkout of revision 1 on a workspace registered for it, with protected entries.
  void BindAtRevision1() {
    for (const auto& [path, bytes] : PullHarness::Revision1()) testing::WriteFile(bench_.Root() + "/" + path, bytes);
    testing::WriteFile(bench_.Root() + "/.git/config", "[core]");
    testing::WriteFile(bench_.Root() + "/node_modules/m/index.js", "module");
    auto workspace = Register("ck_bind");
    ASSERT_TRUE(workspace.ok());
    LocalBaseline baseline;
    baseline.state = {std::string(kStateSchema), std::string(testing::kOrigin), slug_, workspace->String(),
                      std::string(testing::kDevice), 1, ""};
    baseline.manifest = ManifestOf(1);
    baseline.state.manifest_hash = baseline.manifest.hash();
    ASSERT_TRUE(WriteBaseline(bench_.Root(), baseline).ok());
  }

  // Revision 2 installed: the result, state.json and baseline.json byte for byte, the workspace
  // synced on the service, and nothing of the operation left.
  void ExpectPulled(PullHarness& bench, const Result& r, bool with_backup) {
    content::Manifest manifest = ManifestOf(2);
    EXPECT_EQ(r.status, PullStatus::kPulled) << EncodeResult(r);
    EXPECT_EQ(r.next_action, NextAction::kDone);
    EXPECT_EQ(r.artifact_slug, slug_);
    EXPECT_EQ(r.revision, 2);
    EXPECT_EQ(r.manifest_hash, manifest.hash());
    EXPECT_EQ(r.file_count, 3);
    EXPECT_EQ(r.total_bytes, 19);
    EXPECT_EQ(!r.backup.empty(), with_backup);
    auto loaded = LoadBaseline(bench.Root());
    ASSERT_OK(loaded);
    State state{std::string(kStateSchema), std::string(testing::kOrigin), slug_, loaded->state.workspace_id,
                std::string(testing::kDevice), 2, manifest.hash()};
    std::string metadata = bench.Root() + "/.artifact/";
    EXPECT_EQ(testing::ReadFile(metadata + std::string(kStateFileName)), EncodeState(state).value());
    Baseline baseline{std::string(kBaselineSchema), 2, manifest.hash(), manifest.files()};
    EXPECT_EQ(testing::ReadFile(metadata + std::string(kBaselineFileName)), EncodeBaseline(baseline).value());
    auto workspace = client_->GetWorkspace(ctx_, slug_, uuid::ParseCanonical(state.workspace_id).value());
    ASSERT_TRUE(workspace.ok());
    EXPECT_EQ(workspace->last_synced_revision, 2);
    bench.ExpectNoLeftovers();
  }

  fakeservice::FakeService fake_;
  std::string credential_;
  std::optional<apiclient::Client> client_;
  base::Context ctx_ = base::Context::Background();
  testing::TempDir dir_;
  PullHarness bench_{dir_.path()};
  std::string slug_;
};

TEST_F(PullThroughClient, EmptyFolderRegistersAWorkspaceAndReceivesTheLatestRevision) {
  testing::MakeDir(bench_.Root());
  Result r = bench_.Pull(false, slug_);
  ExpectPulled(bench_, r, false);
  EXPECT_EQ(Content(bench_.Root()), PullHarness::Revision2());
  EXPECT_EQ(testing::List(bench_.Root() + "/.artifact"), (std::vector<std::string>{"baseline.json", "state.json"}));
  EXPECT_EQ(EncodeResult(r), R"({"schema_version":"morvane.pull-result/v1","status":"pulled","artifact_slug":")" + slug_ +
                                 R"(","revision":2,"manifest_hash":")" + r.manifest_hash +
                                 R"(","file_count":3,"total_bytes":19,"next_action":"done"})");
}

// An artifact whose first change set never came has no revision: there is nothing to pull into
// any folder, and the pull says so and ends, registering and beginning nothing on the service.
TEST_F(PullThroughClient, AnArtifactWithoutARevisionHasNothingToPull) {
  auto created = client_->CreateArtifact(ctx_, "Not yet");
  ASSERT_OK(created);
  testing::MakeDir(bench_.Root());
  for (bool with_files : {false, true}) {
    SCOPED_TRACE(with_files ? "a folder with files" : "an empty folder");
    if (with_files) testing::WriteFile(bench_.Root() + "/notes.txt", "mine");
    fake_.ClearRequests();
    Result r = bench_.Pull(false, created->public_slug);
    EXPECT_EQ(EncodeResult(r), R"({"schema_version":"morvane.pull-result/v1","status":"up_to_date","artifact_slug":")" +
                                   created->public_slug + R"(","next_action":"done"})");
    for (const fakeservice::LoggedRequest& request : fake_.Requests()) EXPECT_EQ(request.method, "GET") << request.path;
    bench_.ExpectNoLeftovers();
    const Tree kept = with_files ? Tree{{"notes.txt", "mine"}} : Tree();
    EXPECT_EQ(Content(bench_.Root()), kept);
  }
}

TEST_F(PullThroughClient, CleanBoundWorkspaceMovesToTheNewRevision) {
  BindAtRevision1();
  std::string bound = LoadBaseline(bench_.Root())->state.workspace_id;
  ExpectPulled(bench_, bench_.Pull(false, ""), false);
  EXPECT_EQ(Content(bench_.Root()), testing::WithProtected(PullHarness::Revision2()));
  EXPECT_EQ(LoadBaseline(bench_.Root())->state.workspace_id, bound);
}

TEST_F(PullThroughClient, DirtyFolderNeedsForceAndThenKeepsABackup) {
  BindAtRevision1();
  testing::Overwrite(bench_.Root() + "/index.html", "<p>mine</p>");
  testing::WriteFile(bench_.Root() + "/notes.txt", "draft");
  Tree before = ReadTree(bench_.Root());
  std::size_t requests = fake_.Requests().size();

  Result refused = bench_.Pull(false, "");
  EXPECT_EQ(EncodeResult(refused),
            R"({"schema_version":"morvane.pull-result/v1","status":"force_required","next_action":"confirm_force_pull"})");
  EXPECT_EQ(ReadTree(bench_.Root()), before);
  bench_.ExpectNoLeftovers();
  for (std::size_t i = requests; i < fake_.Requests().size(); ++i) EXPECT_EQ(fake_.Requests()[i].method, "GET");

  Result forced = bench_.Pull(true, "");
  ExpectPulled(bench_, forced, true);
  EXPECT_EQ(Content(bench_.Root()), testing::WithProtected(PullHarness::Revision2()));
  EXPECT_EQ(ReadTree(bench_.Root() + "/" + forced.backup),
            (Tree{{"index.html", "<p>mine</p>"}, {"css/site.css", "body{}"}, {"old.txt", "old"}, {"notes.txt", "draft"}}));
}

TEST_F(PullThroughClient, PullStoppedAfterAJournalPhaseIsFinishedByTheNextPull) {
  for (const char* phase : {"pull_begun", "staging_ready", "remote_completed"}) {
    SCOPED_TRACE(phase);
    testing::TempDir dir;
    PullHarness bench(dir.path());
    bench.api = bench_.api;
    testing::MakeDir(bench.Root());
    Result stopped = bench.Pull(false, slug_, [&](std::string_view checkpoint) {
      return checkpoint == phase ? base::Status(base::Error::New("stopped by test")) : base::Ok();
    });
    EXPECT_EQ(stopped.status, PullStatus::kServerUnavailable);
    EXPECT_EQ(stopped.next_action, NextAction::kRetryRecovery);
    auto names = testing::List(dir.path());
    EXPECT_TRUE(std::ranges::any_of(names, [](const std::string& n) { return n.starts_with(kControlPrefix); }));

    ExpectPulled(bench, bench.Pull(false, slug_), false);
    EXPECT_EQ(Content(bench.Root()), PullHarness::Revision2());
  }
}

// A revision of many files arrives over a few kept connections, not one per file: its downloads
// open no more than run at once.
TEST_F(PullThroughClient, ManyFilesArriveOverAFewConnections) {
  SKIP_UNDER_WINE("keep one WinHTTP session's connections from another's, so the transport keeps none there");
  constexpr int kFiles = 40;
  auto publisher = Register("ck_publisher");
  ASSERT_TRUE(publisher.ok());
  auto lease = client_->AcquireLease(ctx_, slug_, *publisher);
  ASSERT_TRUE(lease.ok());
  apiclient::CommitInput in;
  in.artifact_slug = slug_;
  in.workspace_id = *publisher;
  in.lease_id = lease->id;
  in.lease_epoch = lease->epoch;
  in.base_revision = Current();
  in.idempotency_key = "ck_commit_many";
  in.change_summary = "many";
  Tree revision = PullHarness::Revision2();
  for (int i = 0; i < kFiles; ++i) revision["many/" + std::to_string(i) + ".txt"] = "file " + std::to_string(i);
  for (const auto& [path, bytes] : revision) {
    support::BytesBody body(bytes);
    apiclient::BlobUpload blob{crypto::Sha256Hex(bytes), static_cast<std::int64_t>(bytes.size()), &body};
    ASSERT_TRUE(client_->UploadBlob(ctx_, slug_, *publisher, blob).ok());
    in.changes.push_back({path, apiclient::ChangeOp::kUpsert, blob.sha256, blob.size,
                          std::string(localpublish::MimeType(path))});
  }
  ASSERT_TRUE(client_->CommitChangeSet(ctx_, in).ok());

  // The pull itself keeps its connections alive, as the program does.
  auto kept = ClientOver(apiclient::testing::LoopbackTransport());
  ASSERT_OK(kept);
  bench_.api = NewClientPullAPI(*kept);
  testing::MakeDir(bench_.Root());
  std::int64_t begun = -1, downloaded = -1;
  Result r = bench_.Pull(false, slug_, [&](std::string_view checkpoint) {
    if (checkpoint == "pull_begun") begun = fake_.Connections().accepted;
    if (checkpoint == "staging_downloaded") downloaded = fake_.Connections().accepted;
    return base::Ok();
  });
  ASSERT_EQ(r.status, PullStatus::kPulled) << EncodeResult(r);
  EXPECT_EQ(Content(bench_.Root()), revision);
  ASSERT_GE(begun, 1);
  EXPECT_LE(downloaded - begun, static_cast<std::int64_t>(kParallelTransfers));
}

// The records as the engine sees them: each permission by its wire text, the workspace id as
// canonical text, lease and pull times in UTC with a completion's zero time as Time{}, and a
// registration mode the client has no value for refused before anything is sent.
TEST_F(PullThroughClient, RecordsCrossTheAdapterFieldByField) {
  auto other = fake_.AddInstallation();
  auto guest = NewClientPullAPI(
      apiclient::Client::NewAuthenticated(fake_.origin(), {apiclient::testing::LoopbackTransport(), std::chrono::seconds(10)},
                                          other.credential)
          .value());
  for (auto [text, permission] : {std::pair{"viewer", Permission::kViewer}, std::pair{"commenter", Permission::kCommenter},
                                  std::pair{"editor", Permission::kEditor}}) {
    fake_.Control("grant_artifact", {{"slug", slug_}, {"user_id", other.user_id}, {"permission", text}});
    auto artifact = guest->GetArtifact(ctx_, slug_);
    ASSERT_OK(artifact) << text;
    EXPECT_EQ(artifact->permission, permission) << text;
    EXPECT_EQ(artifact->current_revision, 2);
  }
  EXPECT_EQ(bench_.api->GetArtifact(ctx_, slug_)->permission, Permission::kOwner);

  auto workspace = bench_.api->RegisterWorkspaceDurable(ctx_, slug_, "bench", "ck_records", kRegisterCreateOrReplay);
  ASSERT_TRUE(workspace.ok());
  EXPECT_EQ(workspace->workspace_id, uuid::ParseCanonical(workspace->workspace_id).value().String());
  EXPECT_EQ(workspace->last_synced_revision, std::nullopt);
  EXPECT_EQ(*bench_.api->RegisterWorkspaceDurable(ctx_, slug_, "bench", "ck_records", kRegisterReplayOnly), *workspace);
  std::size_t requests = fake_.Requests().size();
  EXPECT_TRUE(bench_.api->RegisterWorkspaceDurable(ctx_, slug_, "bench", "ck_records", "create").error().Is(
      kErrRegistrationMode));
  EXPECT_EQ(fake_.Requests().size(), requests);

  auto lease = bench_.api->GetLeaseStatus(ctx_, slug_, workspace->workspace_id);
  ASSERT_TRUE(lease.ok());
  EXPECT_EQ(*lease, (LeaseStatus{"idle", 1, std::nullopt}));
  const uuid::UUID workspace_id = uuid::ParseCanonical(workspace->workspace_id).value();
  auto held = client_->AcquireLease(ctx_, slug_, workspace_id);
  ASSERT_TRUE(held.ok());
  lease = bench_.api->GetLeaseStatus(ctx_, slug_, workspace->workspace_id);
  ASSERT_TRUE(lease.ok());
  EXPECT_EQ(lease->state, "held");
  EXPECT_EQ(lease->expires_at, std::chrono::time_point_cast<Time::duration>(held->expires_at.ToSystem().value()));
  ASSERT_TRUE(client_->ReleaseLease(ctx_, slug_, {workspace_id, held->id, held->epoch}).ok());

  const std::string token(43, 'T');
  auto begun = bench_.api->BeginPull(ctx_, slug_, workspace->workspace_id, "ck_records_pull", crypto::Sha256Hex(token));
  ASSERT_TRUE(begun.ok());
  EXPECT_EQ(begun->status, kPullPending);
  EXPECT_EQ(begun->expires_at, testing::TestEpoch() + std::chrono::minutes(15));

  // A blob that fails its digest after its bytes were written leaves the staging file empty.
  const std::string digest = crypto::Sha256Hex(PullHarness::Revision2().at("index.html"));
  fake_.Control("corrupt_pull_blob", {{"sha256", digest}, {"body", "<p>tw0</p>"}});
  auto file = platform::CreateExclusive(dir_.path() + "/blob", 0600);
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE(bench_.api->DownloadPullBlob(ctx_, slug_, begun->public_id, digest, token, 10, *file).ok());
  EXPECT_EQ(file->Stat()->size, 0u);
  auto done = bench_.api->CompletePull(ctx_, slug_, begun->public_id, token);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->status, "completed");
  EXPECT_EQ(done->expires_at, Time{});
}

// The client's errors reach the engine unchanged: an answer lost after the begin took effect is an
// uncertain outcome the next call recovers from, a refusal is the service's own status.
TEST_F(PullThroughClient, ClientErrorsReachTheEngineUnchanged) {
  using fakeservice::Fault;
  struct Case {
    const char* name;
    Fault fault;
    PullStatus first;
  };
  const Case cases[] = {
      {"answer lost", Fault::Of(Fault::Kind::kApplyThenDrop), PullStatus::kServerUnavailable},
      {"refused", Fault::Status(404, "not_found"), PullStatus::kTargetUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    PullHarness bench(dir.path());
    bench.api = bench_.api;
    testing::MakeDir(bench.Root());
    fake_.InjectFault("POST", "/api/artifacts/" + slug_ + "/pulls", c.fault);
    Result first = bench.Pull(false, slug_);
    EXPECT_EQ(first.status, c.first) << EncodeResult(first);
    if (c.first == PullStatus::kTargetUnavailable) {
      EXPECT_EQ(ReadTree(bench.Root()), Tree{});
      bench.ExpectNoLeftovers();
    }
    ExpectPulled(bench, bench.Pull(false, slug_), false);
  }
}

}  // namespace
}  // namespace localsync
