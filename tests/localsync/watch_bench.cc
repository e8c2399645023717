/*
 * Runs the watch engine against a fake service on this machine, with time and folder changes in
 * the test's hands. SetUp publishes a first revision and writes the matching local baseline, and
 * Engine or HandEngine then builds an engine on that state. WatchRun drives the engine on its own
 * thread and gathers its results under a mutex, where the test waits for them. HandWatchers passes
 * the test's change signals to the newest watcher, and AdvanceUntil moves the clock. The bench and
 * the engine must outlive the run that uses them.
 */
#include "watch_bench.h"

#include "apiclient/fixture.h"
#include "credentialstore/file_backend.h"
#include "crypto/hash.h"
#include "localsync/change_set.h"
#include "localsync/control.h"
#include "localsync/pull_api_client.h"
#include "localsync/pull_engine.h"
#include "localsync/state.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "serverurl/serverurl.h"
#include "support/bytes_body.h"
#include "support/status.h"
#include "support/wait.h"

namespace localsync::testing {

// Shared by a watcher and the HandWatchers that made it, so the queues outlive whichever goes
// first and Change does not reach into a destroyed watcher.
struct HandWatchers::Queues {
  Slot<base::Error> errors;
  Slot<Signal> events;
};

namespace {

class HandWatcher final : public DirectoryWatcher {
 public:
  explicit HandWatcher(std::shared_ptr<HandWatchers::Queues> queues) : queues_(std::move(queues)) {}
  // Closes the queues without dropping them, as HandWatchers may still hold the same pair.
  base::Status Close() override {
    queues_->errors.Close();
    queues_->events.Close();
    return base::Ok();
  }
  Slot<base::Error>& Errors() override { return queues_->errors; }
  Slot<Signal>& Events() override { return queues_->events; }

 private:
  std::shared_ptr<HandWatchers::Queues> queues_;
};

}  // namespace

// The folder asked for plays no part. Each new watcher gets fresh queues and becomes the current
// one, so signals no longer reach an earlier watcher. The count lets a test see that the engine
// made another.
base::Result<std::unique_ptr<DirectoryWatcher>> HandWatchers::New(std::string_view) const {
  std::lock_guard lock(mu_);
  current_ = std::make_shared<Queues>();
  ++made_;
  return std::unique_ptr<DirectoryWatcher>(std::make_unique<HandWatcher>(current_));
}

void HandWatchers::Change() const {
  std::lock_guard lock(mu_);
  // Before the first watcher is made there is nobody to tell, and the change is dropped.
  if (current_) current_->events.Offer(Signal{});
}

int HandWatchers::made() const {
  std::lock_guard lock(mu_);
  return made_;
}

// The thread starts in the body, when the mutex, the condition variable and the results it uses
// are already constructed. It keeps a reference to the engine and a pointer to this object.
WatchRun::WatchRun(const WatchEngine& engine, std::string root) : ctx_(base::Context::Background().WithCancel()) {
  thread_ = std::thread([this, &engine, root = std::move(root)] {
    // Watch runs without the lock held, since each result it reports takes the lock itself.
    WatchResult last = engine.Watch(ctx_, {root}, [this](const WatchResult& result) {
      std::lock_guard lock(mu_);
      results_.push_back(result);
      cv_.notify_all();
    });
    std::lock_guard lock(mu_);
    // Set once Watch has returned, so a value here means that no more results will come.
    final_ = std::move(last);
    cv_.notify_all();
  });
}

WatchRun::~WatchRun() {
  // Cancelled first, or the join would wait for a watch that has no reason to end. After Join or
  // Stop the thread is no longer joinable and there is nothing left to wait for.
  ctx_.Cancel();
  if (thread_.joinable()) thread_.join();
}

// Counts from the start of the run, not from the last call: after the statuses a, b, a, waiting
// for the second a returns at once.
bool WatchRun::WaitFor(std::string_view status, int occurrence) {
  std::unique_lock lock(mu_);
  const bool seen = support::WaitUntil(
      lock, cv_,
      [&] {
        return std::count_if(results_.begin(), results_.end(), [&](const WatchResult& r) { return r.status == status; }) >=
               occurrence;
      },
      std::string("the watch result ") + std::string(status));
  // The lock is still held, so the message shows the results as they stood when the wait gave up.
  if (!seen) {
    std::string reported;
    for (const WatchResult& r : results_) reported += " " + r.status;
    ADD_FAILURE() << "the watch reported" << (reported.empty() ? " nothing" : reported)
                  << (final_ ? ", then ended " + final_->status : ", and goes on");
  }
  return seen;
}

// For a watch that would go on by itself; Join is for one expected to end. Either may be called
// once in a run, since joining a finished thread again throws.
WatchResult WatchRun::Stop() {
  ctx_.Cancel();
  return Join();
}

WatchResult WatchRun::Join() {
  {
    std::unique_lock lock(mu_);
    // Waiting for the result first keeps the join below from hanging. If the wait gives up, the
    // thread stays joinable and the destructor deals with it.
    if (!support::WaitUntil(lock, cv_, [&] { return final_.has_value(); }, "the end of the watch")) return {};
  }
  thread_.join();
  // Read without the lock, as the thread that wrote it has ended.
  return *final_;
}

// A copy, so the caller can go through it while the watch adds more.
std::vector<WatchResult> WatchRun::Results() {
  std::lock_guard lock(mu_);
  return results_;
}

std::vector<std::string> WatchRun::Statuses() {
  std::vector<std::string> out;
  for (const WatchResult& r : Results()) out.push_back(r.status);
  return out;
}

bool WatchRun::Ended() {
  std::lock_guard lock(mu_);
  return final_.has_value();
}

// The steps build on each other: the credential is stored before the client uses it, the files are
// uploaded before the commit names them, and the baseline is written after the revision it records
// exists.
void WatchBench::SetUp() {
  fake_.SetTime(support::SteppingClock::kStart);
  ASSERT_TRUE(fake_.Start());
  auto backend = credentialstore::FileBackend::Open(dir_.Join("credentials"));
  ASSERT_OK(backend);
  auto store = credentialstore::ForLocalProfile(credentialstore::LocalProfile::kDudorazed,
                                                std::shared_ptr<credentialstore::Backend>(std::move(*backend)));
  ASSERT_OK(store);
  store_ = *store;
  fakeservice::Installation installation = fake_.AddInstallation();
  user_id_ = installation.user_id;
  // The same device id goes into the stored installation here and into the workspace state below,
  // so the two agree.
  ASSERT_OK_AND_ASSIGN(uuid::UUID device, store_->DeviceID(ctx_));
  ASSERT_OK(store_->SaveInstallation(ctx_, {device, uuid::Parse(installation.installation_id).value(),
                                            uuid::Parse(installation.user_id).value(), installation.credential}));
  ASSERT_OK_AND_ASSIGN(origin_, serverurl::Parse(fake_.origin()));
  const apiclient::HTTPClient http{std::make_shared<apiclient::testing::OwnConnectionTransport>(),
                                   std::chrono::seconds(10)};
  client_.emplace(apiclient::Client::NewAuthenticated(fake_.origin(), http, installation.credential).value());

  // Revision 1, published from the workspace folder, which then holds its state and baseline.
  root_ = dir_.Join("site");
  support::MakeDir(root_);
  for (const auto& [path, bytes] : revision1_) Write(path, bytes);
  ASSERT_OK_AND_ASSIGN(apiclient::ArtifactSummary artifact, client_->CreateArtifact(ctx_, "Site"));
  slug_ = artifact.public_slug;
  ASSERT_OK_AND_ASSIGN(apiclient::Workspace workspace,
                       client_->RegisterWorkspaceDurable(ctx_, slug_, "desk", "ck_watch_bench_register",
                                                         apiclient::WorkspaceRegistrationMode::kCreateOrReplay));
  workspace_id_ = workspace.id.String();
  // The scan keeps digests without the bytes, so the upload gets a scanner to read the files
  // again.
  ASSERT_OK_AND_ASSIGN(localpublish::Snapshot snapshot, localpublish::Scanner().ScanDigests(root_));
  ASSERT_OK_AND_ASSIGN(apiclient::Lease lease, client_->AcquireLease(ctx_, slug_, workspace.id));
  ASSERT_OK(UploadMissingBlobs(
      ctx_, snapshot, localpublish::Scanner(),
      [&](const std::vector<std::string>& hashes) { return client_->NegotiateBlobs(ctx_, slug_, workspace.id, hashes); },
      [&](const base::Context& ctx, const apiclient::BlobUpload& blob) {
        return client_->UploadBlob(ctx, slug_, workspace.id, blob);
      }));
  apiclient::CommitInput in;
  in.artifact_slug = slug_;
  in.workspace_id = workspace.id;
  // The commit names the lease by id and epoch, and the release below gives back the same pair so
  // that a later publisher can take one.
  in.lease_id = lease.id;
  in.lease_epoch = lease.epoch;
  in.idempotency_key = "ck_watch_bench_commit";
  // Nothing was published before, so the whole manifest is the change.
  in.changes = FullManifestChanges(snapshot.manifest);
  in.change_summary = "First";
  ASSERT_OK(client_->CommitChangeSet(ctx_, in));
  ASSERT_OK(client_->ReleaseLease(ctx_, slug_, {workspace.id, lease.id, lease.epoch}));
  LocalBaseline local;
  local.state.server_origin = origin_;
  local.state.artifact_slug = slug_;
  local.state.workspace_id = workspace_id_;
  local.state.device_id = device.String();
  local.state.baseline_revision = 1;
  local.state.manifest_hash = snapshot.manifest.hash();
  local.manifest = snapshot.manifest;
  ASSERT_OK(WriteBaseline(root_, local));
  // Forgets the requests made above, so that a test counts just those of its own.
  fake_.ClearRequests();
}

// The defaults are set first and adjust runs last, so a test can replace any of them. The engine
// keeps a pointer to the bench's clock. A failed build is recorded and gives null.
std::unique_ptr<WatchEngine> WatchBench::Engine(const std::function<void(WatchEngineOptions&)>& adjust) {
  WatchEngineOptions options;
  options.server_origin = origin_;
  options.api = NewClientWatchAPI(*client_);
  options.credentials = store_;
  options.locks = NewLockManager(dir_.Join("locks")).value();
  options.clock = &clock_;
  if (adjust) adjust(options);
  auto engine = NewWatchEngine(std::move(options));
  EXPECT_TRUE(engine.ok());
  return engine.ok() ? std::move(engine).value() : nullptr;
}

std::unique_ptr<WatchEngine> WatchBench::HandEngine(const std::function<void(WatchEngineOptions&)>& adjust) {
  return Engine([&](WatchEngineOptions& options) {
    // Set before the caller's adjust, which can still put other watchers in place.
    options.watchers = hand_;
    if (adjust) adjust(options);
  });
}

// Saved as an editor saves: written beside the folder, then moved over the file, so that no
// look at the folder, whenever the watch takes it, finds the file missing.
void WatchBench::Write(const std::string& relative, const std::string& bytes) const {
  const std::string path = root_ + "/" + relative;
  // Lies outside the watched folder but under the same temporary directory, so the rename stays
  // within one file system. The name is the same for each call, so writes must not overlap.
  const std::string saving = dir_.Join("saving");
  support::WriteFile(saving, bytes);
  // The target's folder must exist before the rename. A watch may see it empty for a moment.
  ASSERT_OK(platform::MkdirAll(platform::NativePolicy().Dir(path), 0700));
  ASSERT_OK(platform::Rename(saving, path));
}

void WatchBench::Remove(const std::string& relative) const {
  ASSERT_OK(platform::Remove(root_ + "/" + relative)) << relative;
}

// Keeps requests under this artifact's path that end in the tail, in the order they were logged.
// An empty tail keeps them all.
std::vector<fakeservice::LoggedRequest> WatchBench::RequestsEnding(const std::string& tail) const {
  std::vector<fakeservice::LoggedRequest> out;
  const std::string prefix = "/api/artifacts/" + slug_;
  for (const fakeservice::LoggedRequest& r : fake_.Requests()) {
    if (r.path.starts_with(prefix) && r.path.ends_with(tail)) out.push_back(r);
  }
  return out;
}

int WatchBench::Count(const std::string& method, const std::string& tail) const {
  int n = 0;
  // The comparison adds 1 or 0. An empty method counts requests of any method.
  for (const fakeservice::LoggedRequest& r : RequestsEnding(tail)) n += method.empty() || r.method == method;
  return n;
}

void WatchBench::PublishElsewhere() {
  const std::string bytes = "<p>elsewhere</p>";
  ASSERT_OK_AND_ASSIGN(apiclient::Workspace workspace,
                       client_->RegisterWorkspaceDurable(ctx_, slug_, "elsewhere", "ck_watch_bench_elsewhere",
                                                         apiclient::WorkspaceRegistrationMode::kCreateOrReplay));
  ASSERT_OK_AND_ASSIGN(apiclient::Lease lease, client_->AcquireLease(ctx_, slug_, workspace.id));
  ASSERT_OK_AND_ASSIGN(apiclient::RevisionManifest base, client_->GetManifest(ctx_, slug_, CurrentRevision()));
  support::BytesBody body(bytes);
  // The blob points at the local body, which has to live until the upload returns.
  apiclient::BlobUpload blob{crypto::Sha256Hex(bytes), static_cast<std::int64_t>(bytes.size()), &body};
  ASSERT_OK(client_->UploadBlob(ctx_, slug_, workspace.id, blob));
  apiclient::CommitInput in;
  in.artifact_slug = slug_;
  in.workspace_id = workspace.id;
  in.lease_id = lease.id;
  in.lease_epoch = lease.epoch;
  in.base_revision = CurrentRevision();
  in.idempotency_key = "ck_watch_bench_elsewhere_commit";
  for (const content::File& f : base.manifest.files()) {
    // Left out because the new version is added after the loop; otherwise the path would be listed
    // twice.
    if (f.path == "index.html") continue;
    in.changes.push_back({f.path, apiclient::ChangeOp::kUpsert, f.sha256, f.size, f.mime_type});
  }
  in.changes.push_back({"index.html", apiclient::ChangeOp::kUpsert, blob.sha256, blob.size, "text/html; charset=utf-8"});
  // index.html was added last, so a.txt, z.txt, index.html becomes a.txt, index.html, z.txt.
  std::sort(in.changes.begin(), in.changes.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  ASSERT_OK(client_->CommitChangeSet(ctx_, in));
  ASSERT_OK(client_->ReleaseLease(ctx_, slug_, {workspace.id, lease.id, lease.epoch}));
}

void WatchBench::PullLatest() {
  EngineOptions options;
  options.server_origin = origin_;
  options.api = NewClientPullAPI(*client_);
  options.credentials = store_;
  // The same lock directory as the watch engines use, so a pull and a watch of this folder see
  // each other's locks.
  options.locks = NewLockManager(dir_.Join("locks")).value();
  options.clock = &clock_;
  ASSERT_OK_AND_ASSIGN(std::unique_ptr<localsync::Engine> engine, NewEngine(std::move(options)));
  Result pulled = engine->Pull(ctx_, {root_, "", false, std::nullopt});
  // Any other status fails the test and prints the whole result, so there has to be a newer
  // revision to pull.
  ASSERT_EQ(pulled.status, PullStatus::kPulled) << EncodeResult(pulled);
}

std::int64_t WatchBench::CurrentRevision() const {
  auto artifact = client_->GetArtifact(ctx_, slug_);
  // -1 equals no real revision, so a failed request shows up as a mismatch in the caller's
  // comparison.
  return artifact.ok() ? artifact->current_revision : -1;
}

bool WatchBench::AdvanceUntil(const std::function<bool()>& ready, std::string_view what, std::size_t threads) {
  return support::WaitUntil(
      [&] {
        if (ready()) return true;
        // Time stands still until enough threads are asleep on the clock. With threads at 2 and
        // one sleeper nothing moves, since a thread that went to sleep after the step would miss
        // that half second. The condition is checked first, so the clock does not run on once it
        // holds.
        if (clock_.Sleepers() >= threads) clock_.Advance(std::chrono::milliseconds(500));
        return false;
      },
      what);
}

bool WatchBench::HasControl() const {
  // Resolving gives the place where the control directory would be, so whether it is there has to
  // be asked separately.
  auto control = ResolveControl(root_);
  return control.ok() && support::Exists(control->path);
}

Journal WatchBench::ReadJournal() const {
  auto control = ExistingControl(root_);
  EXPECT_TRUE(control.ok());
  // A missing control directory passes its error on, so one check below covers both failures, and
  // the caller gets an empty journal.
  auto journal = control.ok() ? LoadJournal(*control) : base::Result<Journal>(control.error());
  EXPECT_TRUE(journal.ok());
  return journal.ok() ? *journal : Journal();
}

}  // namespace localsync::testing
