#include "edit_fixture.h"

#include "crypto/hash.h"
#include "localsync/state.h"
#include "support/bytes_body.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace mcpserver::edit::testing {

EditOptions EditOptionsFor(const std::string& origin, const std::string& dir,
                           std::shared_ptr<credentialstore::Store> store) {
  EditOptions options;
  options.server_url = origin;
  options.http = publish::testing::LoopbackHTTP();
  options.credentials = std::move(store);
  options.locks = localsync::NewLockManager(dir + "/locks").value();
  options.device_name = "Test Desktop";
  return options;
}

void EditTest::SetUp() {
  PublishTest::SetUp();
  site_ = Root();
  Write("index.html", "<h1>mine</h1>");
  publish::CommitPublishOutput published = Publish(*NewCoordinator());
  ASSERT_EQ(published.status, "published") << published.next_action;
  slug_ = published.artifact_slug;
  workspace_id_ = localsync::LoadBaseline(site_)->state.workspace_id;
  empty_ = dir_.Join("empty");
  support::MakeDir(empty_);

  // The other user's artifact, published from a workspace of theirs.
  owner_ = fake_.AddInstallation();
  owner_client_.emplace(
      apiclient::Client::NewAuthenticated(fake_.origin(), publish::testing::LoopbackHTTP(), owner_.credential).value());
  auto artifact = owner_client_->CreateArtifact(ctx_, "Theirs");
  ASSERT_OK(artifact);
  theirs_ = artifact->public_slug;
  auto workspace = owner_client_->RegisterWorkspaceDurable(ctx_, theirs_, "Their desktop", "ck_theirs",
                                                           apiclient::WorkspaceRegistrationMode::kCreateOrReplay);
  ASSERT_OK(workspace);
  owner_workspace_ = workspace->id;
  const std::string bytes = "<h1>theirs</h1>";
  support::BytesBody body(bytes);
  apiclient::BlobUpload blob{crypto::Sha256Hex(bytes), static_cast<std::int64_t>(bytes.size()), &body};
  ASSERT_OK(owner_client_->UploadBlob(ctx_, theirs_, owner_workspace_, blob));
  auto lease = owner_client_->AcquireLease(ctx_, theirs_, owner_workspace_);
  ASSERT_OK(lease);
  apiclient::CommitInput in;
  in.artifact_slug = theirs_;
  in.workspace_id = owner_workspace_;
  in.lease_id = lease->id;
  in.lease_epoch = lease->epoch;
  in.idempotency_key = "ck_theirs_commit";
  in.changes.push_back({"index.html", apiclient::ChangeOp::kUpsert, blob.sha256, blob.size, "text/html; charset=utf-8"});
  ASSERT_OK(owner_client_->CommitChangeSet(ctx_, in));
  ASSERT_OK(owner_client_->ReleaseLease(ctx_, theirs_, {owner_workspace_, lease->id, lease->epoch}));
}

std::shared_ptr<EditCoordinator> EditTest::NewEdit(const std::function<void(EditOptions&)>& adjust) {
  EditOptions options = EditOptionsFor(fake_.origin(), dir_.path(), store_);
  if (adjust) adjust(options);
  return std::make_shared<EditCoordinator>(std::move(options));
}

std::shared_ptr<pull::PullCoordinator> EditTest::NewPull() const {
  return std::make_shared<pull::PullCoordinator>(publish::testing::PullOptionsFor(fake_.origin(), dir_.path(), store_));
}

std::shared_ptr<restore::RestoreCoordinator> EditTest::NewRestore() const {
  return std::make_shared<restore::RestoreCoordinator>(
      publish::testing::RestoreOptionsFor(fake_.origin(), dir_.path(), store_));
}

std::vector<EditTest::SitePrepare> EditTest::SitePrepares() {
  auto words = [](const auto& out) { return out.status + " " + out.next_action; };
  return {
      {"pull", [=, this] { return words(NewPull()->Prepare(ctx_, {site_, ""})); }, "up_to_date done"},
      {"publish", [=, this] { return words(NewCoordinator()->Prepare(ctx_, site_, "", "")); },
       "prepared confirm_publish"},
      {"restore",
       [=, this] {
         auto restore = NewRestore();
         std::string answer = words(restore->Prepare(ctx_, {site_, 1}));
         restore->Prepare(ctx_, {"", 1});
         return answer;
       },
       "confirmation_required confirm_restore"},
  };
}

RequestEditOutput EditTest::Request(EditCoordinator& edit, const std::string& root, const std::string& slug,
                                    const std::string& resume, const std::string& key, bool cancel) {
  return edit.RequestEdit(ctx_, {root, slug, resume, key, cancel});
}

ReleaseEditOutput EditTest::Release(EditCoordinator& edit, const std::string& root, const std::string& handle,
                                    const std::string& key) {
  return edit.ReleaseEdit(ctx_, {root, handle, key});
}

localsync::Journal EditTest::JournalOf(const std::string& root) const {
  auto control = localsync::ExistingControl(root);
  if (!control.ok()) return localsync::Journal();
  return localsync::LoadJournal(*control).value();
}

bool EditTest::HasControl(const std::string& root) const {
  auto control = localsync::ResolveControl(root);
  return control.ok() && support::Exists(control->path);
}

bool EditTest::LeaseIdle(const std::string& slug) const {
  // Asked by the owner of the artifact, through a workspace of theirs.
  bool mine = slug == slug_;
  const apiclient::Client& client = mine ? Service() : *owner_client_;
  uuid::UUID workspace = mine ? uuid::Parse(workspace_id_).value() : owner_workspace_;
  auto status = client.GetLeaseStatus(ctx_, slug, workspace);
  return status.ok() && status->state == apiclient::LeaseStatusState::kIdle;
}

void EditTest::Decide(const std::string& command, const std::string& root, const std::string& slug,
                      const nlohmann::json& extra) {
  nlohmann::json args = extra;
  args["slug"] = slug;
  args["request_id"] = JournalOf(root).request_public_id;
  nlohmann::json out = fake_.Control(command, args);
  ASSERT_FALSE(out.contains("error")) << command << ": " << out.dump();
}

void EditTest::Grant(const std::string& permission) {
  fake_.Control("grant_artifact", {{"slug", theirs_}, {"user_id", installation_.user_id}, {"permission", permission}});
}

}  // namespace mcpserver::edit::testing
