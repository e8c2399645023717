/*
 * Puts a logged-in device on a running fake service and reads back what a publish did, from the
 * fake's request log and from the workspace's own control files. SetUp starts the fake, saves an
 * installation in the credential store and opens a direct client with the same credential;
 * coordinators made later share that store and scratch directory. Steps and RequestsOf both
 * classify the log through StepOf, so one mapping decides what the tests see. PublishElsewhere
 * works through the direct client and so moves the service ahead without touching the workspace
 * folder.
 */
#include "publish_fixture.h"

#include <iostream>

#include "crypto/hash.h"
#include "localpublish/errors.h"
#include "localsync/control.h"
#include "platform/fs.h"
#include "support/bytes_body.h"
#include "support/pattern.h"
#include "support/status.h"

namespace mcpserver::publish::testing {

std::shared_ptr<credentialstore::Store> OpenStore(const std::string& dir) {
  auto backend = credentialstore::FileBackend::Open(dir + "/credentials");
  EXPECT_TRUE(backend.ok());
  auto store = credentialstore::ForLocalProfile(credentialstore::LocalProfile::kDudorazed,
                                                std::shared_ptr<credentialstore::Backend>(std::move(*backend)));
  EXPECT_TRUE(store.ok());
  return *store;
}

PublishOptions OptionsFor(const std::string& origin, const std::string& dir,
                          std::shared_ptr<credentialstore::Store> store) {
  // The part shared with pull and restore comes first; the binding store, the managed stager and
  // the host are added for a publish alone.
  PublishOptions options = SyncOptionsFor<PublishOptions>(origin, dir, std::move(store));
  auto bindings = localsync::NewFileBindingStore(dir + "/workspace-bindings.json");
  EXPECT_TRUE(bindings.ok());
  options.bindings = std::move(bindings).value();
  auto managed = localpublish::NewManagedFileStager(dir + "/managed-publish");
  EXPECT_TRUE(managed.ok());
  options.managed = std::move(managed).value();
  options.host = credentialstore::Host::kDudorazed;
  return options;
}

std::function<base::Status(std::string_view stage)> StopForTheParentAt(std::string stop) {
  return [stop = std::move(stop)](std::string_view stage) {
    if (stage == stop) {
      // The flush matters: the word must reach a parent reading through a pipe before this process
      // blocks.
      std::cout << "STOPPED" << std::endl;
      std::string line;
      // Blocks until a line or the end of input arrives. If the parent closes the input instead of
      // killing the child, the publish goes on.
      std::getline(std::cin, line);
    }
    return base::Ok();
  };
}

base::Result<localpublish::Snapshot> HoldingScanner::Scan(std::string_view root) const {
  // The hook is asked on each call, so a test can begin or end the hold between two reads. It is
  // tested first because calling an empty std::function throws.
  if (held && held()) return base::Error(localpublish::kErrFileInUse);
  return inner.Scan(root);
}

base::Result<localpublish::ScannedFileReader> HoldingScanner::Reopen(const localpublish::SnapshotFile& file) const {
  if (held && held()) return base::Error(localpublish::kErrFileInUse);
  return inner.Reopen(file);
}

// The method counts only on the collection route; below a slug the path alone decides.
std::string StepOf(const fakeservice::LoggedRequest& r) {
  if (r.path == "/api/artifacts") return r.method == "POST" ? "create" : "";
  // "/api/artifacts/a_<16 id characters>" and what follows it.
  constexpr std::string_view kArtifacts = "/api/artifacts/";
  constexpr std::size_t kSlugSize = 18;
  std::string_view path = r.path;
  // The prefix test comes first: it guarantees that the substr offset lies within the path, where
  // a shorter path would make substr throw.
  if (!path.starts_with(kArtifacts) ||
      !support::MatchesPattern(path.substr(kArtifacts.size(), kSlugSize), "^a_[A-Za-z0-9_-]{16}$")) {
    return "";
  }
  std::string tail(path.substr(kArtifacts.size() + kSlugSize));
  // An id that is too long ends up here: with 17 characters after "a_", the last one is left as a
  // tail without a slash.
  if (!tail.empty() && !tail.starts_with("/")) return "";
  if (tail.empty()) return "artifact";
  if (tail == "/workspaces") return "register";
  if (tail.starts_with("/workspaces/")) return "workspace";
  // Must come before the "/blobs/" prefix test, which would count a negotiation as an upload.
  if (tail == "/blobs/negotiate") return "negotiate";
  if (tail.starts_with("/blobs/")) return "upload";
  if (tail == "/manifest") return "manifest";
  if (tail == "/lease/acquire") return "acquire";
  if (tail == "/lease/heartbeat") return "heartbeat";
  if (tail == "/lease/release") return "release";
  if (tail == "/lease") return "lease";
  if (tail == "/changesets") return "commit";
  // An unlisted route below a slug keeps its tail as its word, so an unexpected request shows up
  // in a step comparison instead of vanishing.
  return tail;
}

void PublishTest::SetUp() {
  ASSERT_TRUE(fake_.Start());
  store_ = OpenStore(dir_.path());
  installation_ = fake_.AddInstallation();
  auto device = store_->DeviceID(ctx_);
  ASSERT_TRUE(device.ok());
  ASSERT_TRUE(store_
                  ->SaveInstallation(ctx_, {*device, uuid::Parse(installation_.installation_id).value(),
                                            uuid::Parse(installation_.user_id).value(), installation_.credential})
                  .ok());
  // Uses the credential just saved for the coordinators, so the direct client acts as the same
  // user.
  service_client_.emplace(apiclient::Client::NewAuthenticated(fake_.origin(), LoopbackHTTP(), installation_.credential).value());
  root_ = dir_.Join("site");
  support::MakeDir(root_);
}

void PublishTest::TearDown() {
  // Ends the connections the test left open, each with an exchange after which the fake closes
  // it: Wine's WinHTTP keeps idle connections for the whole process, beyond the sessions that
  // opened them, and the fake's Stop would wait out its keep-alive time-out on each. (More
  // exchanges than connections the pool keeps; those beyond open a connection and close it.)
  auto transport = LoopbackHTTP().transport;
  for (std::size_t i = 0; i < apiclient::kConnectionPoolSize; ++i) {
    apiclient::TransportRequest request;
    request.method = "GET";
    request.url = fake_.origin() + "/healthz";
    request.headers = {{"Connection", "close"}};
    request.timeout = std::chrono::seconds(2);
    // A connection that is already gone needs no ending.
    base::ConsumeError(transport->Do(ctx_, request));
  }
}

std::shared_ptr<PublishCoordinator> PublishTest::NewCoordinator(const std::function<void(PublishOptions&)>& adjust) {
  PublishOptions options = OptionsFor(fake_.origin(), dir_.path(), store_);
  // Runs after the defaults are in place, so a test can replace or clear any of them. An empty
  // function is skipped.
  if (adjust) adjust(options);
  return std::make_shared<PublishCoordinator>(std::move(options));
}

void PublishTest::Write(const std::string& relative, const std::string& bytes) const {
  support::WriteFile(Root() + "/" + relative, bytes);
}

// Puts a new file at the path instead of writing into the old one. A failed removal ends Remove
// only, so the write below still runs, with the test already marked failed.
void PublishTest::Overwrite(const std::string& relative, const std::string& bytes) const {
  Remove(relative);
  Write(relative, bytes);
}

void PublishTest::Remove(const std::string& relative) const {
  ASSERT_OK(platform::Remove(Root() + "/" + relative)) << relative;
}

CommitPublishOutput PublishTest::Publish(PublishCoordinator& coordinator, const std::string& target,
                                         const std::string& title) {
  // The commit names the status the prepare answered, not the target asked for: "auto" on a bound
  // folder is committed as "bound". A title goes along only for "new", since a commit to another
  // target is refused with one.
  PreparePublishOutput prepared = coordinator.Prepare(ctx_, Root(), target, "");
  EXPECT_EQ(prepared.status, "prepared") << prepared.next_action;
  return coordinator.Commit(ctx_, {prepared.manifest_hash, prepared.target.status, target == "new" ? title : "", ""});
}

std::vector<std::string> PublishTest::Steps() const {
  std::vector<std::string> steps;
  for (const fakeservice::LoggedRequest& r : fake_.Requests()) {
    if (std::string step = StepOf(r); !step.empty()) steps.push_back(step);
  }
  return steps;
}

std::vector<fakeservice::LoggedRequest> PublishTest::RequestsOf(const std::string& step) const {
  std::vector<fakeservice::LoggedRequest> out;
  for (const fakeservice::LoggedRequest& r : fake_.Requests()) {
    if (StepOf(r) == step) out.push_back(r);
  }
  return out;
}

bool PublishTest::HasControl() const {
  // Resolving succeeds without the directory being there, so its existence is a separate check.
  auto control = localsync::ResolveControl(Root());
  return control.ok() && support::Exists(control->path);
}

localsync::Journal PublishTest::ReadJournal() const {
  auto control = localsync::ExistingControl(Root());
  EXPECT_TRUE(control.ok());
  // A missing control directory or unreadable journal fails the test but still yields a default
  // journal, so callers can read fields without a check.
  auto journal = control.ok() ? localsync::LoadJournal(*control) : base::Result<localsync::Journal>(control.error());
  EXPECT_TRUE(journal.ok());
  return journal.ok() ? *journal : localsync::Journal();
}

std::string PublishTest::StateFile(const std::string& name) const { return support::ReadFile(Root() + "/.artifact/" + name); }

void PublishTest::PublishElsewhere(const std::string& slug) {
  // Counts across all calls in the process, so each has its own bytes and idempotency keys and
  // none is taken for a replay of an earlier one.
  static int count = 0;
  const std::string bytes = "<p>elsewhere " + std::to_string(++count) + "</p>";
  auto workspace = Service().RegisterWorkspaceDurable(ctx_, slug, "elsewhere", "ck_elsewhere" + std::to_string(count),
                                                      apiclient::WorkspaceRegistrationMode::kCreateOrReplay);
  ASSERT_TRUE(workspace.ok());
  auto lease = Service().AcquireLease(ctx_, slug, workspace->id);
  ASSERT_TRUE(lease.ok());
  // The upload holds only a pointer to this body, which must therefore outlive the UploadBlob
  // call.
  support::BytesBody body(bytes);
  apiclient::BlobUpload blob{crypto::Sha256Hex(bytes), static_cast<std::int64_t>(bytes.size()), &body};
  ASSERT_TRUE(Service().UploadBlob(ctx_, slug, workspace->id, blob).ok());
  apiclient::CommitInput in;
  in.artifact_slug = slug;
  in.workspace_id = workspace->id;
  in.lease_id = lease->id;
  in.lease_epoch = lease->epoch;
  in.base_revision = CurrentRevision(slug);
  in.idempotency_key = "ck_elsewhere_commit" + std::to_string(count);
  in.changes.push_back({"index.html", apiclient::ChangeOp::kUpsert, blob.sha256, blob.size, "text/html; charset=utf-8"});
  std::vector<std::string> deleted;
  // At revision 0 there is no manifest to fetch and nothing to delete.
  if (in.base_revision > 0) {
    auto base = Service().GetManifest(ctx_, slug, in.base_revision);
    ASSERT_TRUE(base.ok());
    for (const content::File& f : base->manifest.files()) {
      if (f.path != "index.html") deleted.push_back(f.path);
    }
  }
  // When the base holds nothing but index.html, the list is empty and the hash keeps its default.
  if (!deleted.empty()) in.confirmed_deletion_hash = content::DeletionHash(deleted)->hash;
  ASSERT_TRUE(Service().CommitChangeSet(ctx_, in).ok());
  ASSERT_TRUE(Service().ReleaseLease(ctx_, slug, {workspace->id, lease->id, lease->epoch}).ok());
}

std::int64_t PublishTest::CurrentRevision(const std::string& slug) const {
  auto artifact = Service().GetArtifact(ctx_, slug);
  // -1 marks a failed lookup, apart from 0, which is an artifact without a revision.
  return artifact.ok() ? artifact->current_revision : -1;
}

}  // namespace mcpserver::publish::testing
