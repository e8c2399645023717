/*
 * Builds a scratch workspace, a credential store and an in-memory service below one directory, and
 * runs the pull engine over them. The constructor loads or creates the service and the
 * installation; BindAt then lays out the files and the local baseline, which pulls, restores and
 * the state checks rely on. MakeEngine wires service, clock, store and lock directory into a new
 * engine per call, so what carries over between calls lives on disk or in the harness. The stop
 * filters turn the engine's fault hook into numbered stop points, and the tree helpers snapshot
 * folders for comparison before and after.
 */
#include "pull_harness.h"

#include <utility>

#include <gtest/gtest.h>

#include "credentialstore/file_backend.h"
#include "platform/fs.h"
#include "support/status.h"

namespace localsync::testing {
namespace {

constexpr std::string_view kCredential = "ic_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// Recurses with `prefix` as the path relative to `root`. An ASSERT returns from this call only, so
// a directory that cannot be listed fails the test but still leaves a partial tree with the
// caller. An empty root yields no entry, because only a non-empty prefix is recorded.
void Walk(const std::string& root, const std::string& prefix, Tree& tree) {
  auto entries = platform::ReadDir(root + (prefix.empty() ? "" : "/" + prefix));
  ASSERT_TRUE(entries.ok());
  if (entries->empty() && !prefix.empty()) tree[prefix + "/"] = "";
  for (const auto& entry : *entries) {
    std::string relative = prefix.empty() ? entry.name : prefix + "/" + entry.name;
    if (entry.type == platform::FileType::kDirectory) {
      Walk(root, relative, tree);
    } else {
      tree[relative] = ReadFile(root + "/" + relative);
    }
  }
}

}  // namespace

Tree ReadTree(const std::string& root) {
  Tree tree;
  Walk(root, "", tree);
  return tree;
}

// Must name the same files and bytes that BindAt writes beside the revision's own, or comparisons
// of whole trees fail.
Tree WithProtected(Tree tree) {
  tree[".git/config"] = "[core]";
  tree["node_modules/m/index.js"] = "module";
  return tree;
}

// The prefix keeps its slash, so a sibling such as `.artifact-notes` stays in the result.
// Protected entries stay too.
Tree Content(const std::string& root) {
  Tree tree = ReadTree(root);
  std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with(".artifact/"); });
  return tree;
}

// When the removal fails, the ASSERT returns before the write and the old content stays.
void Overwrite(const std::string& path, std::string_view bytes) {
  ASSERT_TRUE(platform::Remove(path).ok());
  WriteFile(path, bytes);
}

// For one file write, "write x: create_temp" counts only if it is the first one this object sees,
// "write x: rename" counts each time, and other "write " steps do not. A name without that prefix,
// such as "pull_beginning", counts. The flag is never reset, so each pull needs a new filter.
bool StopFilter::operator()(std::string_view step) {
  if (!step.starts_with("write ")) return true;
  if (step.ends_with(": create_temp")) return !std::exchange(wrote_, true);
  return step.ends_with(": rename");
}

// `steps` is held by reference and must outlive the hook. The filter is shared so that copies of
// the hook keep one `wrote_` flag.
FaultHook RecordStops(std::vector<std::string>& steps) {
  auto counts = std::make_shared<StopFilter>();
  return [&steps, counts](std::string_view step) {
    if ((*counts)(step)) steps.emplace_back(step);
    return base::Ok();
  };
}

// `n` counts from zero, matching the index in the list from RecordStops: 0 stops at the first
// counted step. Filtered steps do not advance `seen`, since the filter is asked first. After the
// one error, later steps pass again, so any cleanup the engine does is not stopped.
FaultHook StopAt(std::size_t n, std::function<void()> at_stop) {
  auto counts = std::make_shared<StopFilter>();
  auto seen = std::make_shared<std::size_t>(0);
  return [=](std::string_view step) -> base::Status {
    if (!(*counts)(step) || (*seen)++ != n) return base::Ok();
    if (at_stop) at_stop();
    return base::Error::New("stopped by test");
  };
}

std::string ManyPullsScratchBase() {
  constexpr const char* kMemory = "/dev/shm";
  auto info = platform::Lstat(kMemory);
  return info.ok() && platform::IsRealDirectory(*info) ? kMemory : "";
}

PullHarness::PullHarness(std::string directory) : directory_(std::move(directory)) {
  if (Exists(ServiceFile())) {
    service.Load(ServiceFile());
  } else {
    // The order gives the revisions their numbers, 1 and then 2, which BindAt and the tests refer
    // to.
    for (const Tree& revision : {Revision1(), Revision2()}) service.AddRevision(std::string(kSlug), revision);
  }
  auto backend = credentialstore::FileBackend::Open(directory_ + "/creds");
  EXPECT_TRUE(backend.ok());
  this->backend = std::shared_ptr<credentialstore::Backend>(std::move(*backend));
  auto opened = credentialstore::ForLocalProfile(credentialstore::LocalProfile::kDudorazed, this->backend);
  EXPECT_TRUE(opened.ok());
  store = *opened;
  auto ctx = base::Context::Background();
  // Saved only when none can be loaded, so a second harness over the same directory keeps the
  // identity already stored there.
  if (!store->LoadInstallation(ctx).ok()) {
    credentialstore::Installation installation{*uuid::ParseCanonical(kDevice),
                                               *uuid::ParseCanonical(kLease),
                                               *uuid::ParseCanonical(kInstallUser), std::string(kCredential)};
    EXPECT_TRUE(store->SaveInstallation(ctx, installation).ok());
  }
}

Tree PullHarness::Revision1() { return {{"index.html", "<p>one</p>"}, {"css/site.css", "body{}"}, {"old.txt", "old"}}; }

Tree PullHarness::Revision2() { return {{"index.html", "<p>two</p>"}, {"css/site.css", "body{}"}, {"new.txt", "new"}}; }

std::unique_ptr<Engine> PullHarness::MakeEngine(FaultHook fault,
                                                std::shared_ptr<credentialstore::OperationSecretStore> secrets,
                                                std::shared_ptr<BindingStore> bindings,
                                                std::shared_ptr<credentialstore::Store> account) {
  EngineOptions options;
  options.server_origin = std::string(kOrigin);
  // The deleter does nothing because `service` is a member of the harness. The engine also keeps a
  // pointer to `clock`, so it must not outlive the harness.
  options.api = api ? api : std::shared_ptr<PullAPI>(&service, [](PullAPI*) {});
  options.credentials = account ? std::move(account) : store;
  options.secrets = std::move(secrets);
  options.bindings = std::move(bindings);
  // Reads the option, not the parameter, which has already been moved from.
  options.allow_m2_binding = options.bindings != nullptr;
  auto locks = NewLockManager(directory_ + "/locks");
  EXPECT_TRUE(locks.ok());
  options.locks = *locks;
  options.clock = &clock;
  options.fault = std::move(fault);
  auto engine = NewEngine(std::move(options));
  EXPECT_TRUE(engine.ok());
  return std::move(engine).value();
}

Result PullHarness::Pull(bool force, std::string slug, FaultHook fault) {
  // Carries no expectation, so this is a pull without a prepared confirmation; tests of that build
  // their own request.
  PullRequest request{Root(), std::move(slug), force, std::nullopt};
  return MakeEngine(std::move(fault))->Pull(base::Context::Background(), request);
}

// Uses its own credential directory, so both identities persist side by side. Null on failure,
// which MakeEngine would take as a request for the bench's own account.
std::shared_ptr<credentialstore::Store> PullHarness::AnotherAccount() {
  auto backend = credentialstore::FileBackend::Open(directory_ + "/creds-other");
  EXPECT_TRUE(backend.ok());
  if (!backend.ok()) return nullptr;
  auto opened = credentialstore::ForLocalProfile(credentialstore::LocalProfile::kDudorazed,
                                                 std::shared_ptr<credentialstore::Backend>(std::move(*backend)));
  EXPECT_TRUE(opened.ok());
  if (!opened.ok()) return nullptr;
  auto ctx = base::Context::Background();
  if (!(*opened)->LoadInstallation(ctx).ok()) {
    credentialstore::Installation installation{*uuid::ParseCanonical("55555555-5555-4555-8555-555555555555"),
                                               *uuid::ParseCanonical("77777777-7777-4777-8777-777777777777"),
                                               *uuid::ParseCanonical("66666666-6666-4666-8666-666666666666"),
                                               std::string(kCredential)};
    EXPECT_TRUE((*opened)->SaveInstallation(ctx, installation).ok());
  }
  return *opened;
}

std::string PullHarness::WorkspaceID() {
  auto local = LoadBaseline(Root());
  return local.ok() ? local->state.workspace_id : std::string();
}

RestoreCommitRequest PullHarness::RestoreRequest(std::int64_t source) {
  RestoreCommitRequest request;
  request.workspace_root = Root();
  request.source_revision = source;
  request.source_manifest_hash = service.ManifestOf(std::string(kSlug), source).hash();
  auto scan = localpublish::Scanner().Scan(Root());
  EXPECT_TRUE(scan.ok());
  auto local = LoadBaseline(Root());
  EXPECT_TRUE(local.ok());
  if (scan.ok()) request.snapshot_manifest_hash = scan->manifest.hash();
  // Force is set exactly when the folder's scan differs from the recorded baseline, so an edited
  // file turns it on.
  if (scan.ok() && local.ok()) request.force = scan->manifest.hash() != local->manifest.hash();
  request.confirmation_hash = std::string(64, 'c');
  request.restore_idempotency_key = "ck_restore-bench";
  // Without a lease on the service the lease fields keep their defaults.
  if (auto lease = service.LeaseOf(WorkspaceID())) {
    request.lease_id = lease->lease_id.String();
    request.lease_epoch = lease->lease_epoch;
  }
  return request;
}

Result PullHarness::Restore(const RestoreCommitRequest& request, FaultHook fault) {
  return MakeEngine(std::move(fault))->CommitRestore(base::Context::Background(), request);
}

void PullHarness::BindAt(std::int64_t revision) {
  // Any number but 1 writes the files of revision 2, while the manifest below follows `revision`,
  // so only 1 and 2 give a matching folder.
  const Tree files = revision == 1 ? Revision1() : Revision2();
  for (const auto& [path, bytes] : files) WriteFile(Root() + "/" + path, bytes);
  WriteFile(Root() + "/.git/config", "[core]");
  WriteFile(Root() + "/node_modules/m/index.js", "module");
  // Registration comes before the baseline because the state records the workspace id the service
  // hands out.
  auto workspace = service.RegisterWorkspaceDurable(base::Context::Background(), kSlug, "bench", "ck_bind",
                                                    kRegisterCreateOrReplay);
  ASSERT_TRUE(workspace.ok());
  LocalBaseline baseline;
  baseline.state.server_origin = std::string(kOrigin);
  baseline.state.artifact_slug = std::string(kSlug);
  baseline.state.workspace_id = workspace->workspace_id;
  baseline.state.device_id = std::string(kDevice);
  baseline.state.baseline_revision = revision;
  baseline.manifest = service.ManifestOf(std::string(kSlug), revision);
  baseline.state.manifest_hash = baseline.manifest.hash();
  ASSERT_TRUE(WriteBaseline(Root(), baseline).ok());
}

// A failed listing fails the test here and returns an empty list, so callers need no check of
// their own.
std::vector<credentialstore::PullOperationSecret> PullHarness::Secrets() {
  auto secrets = credentialstore::AsOperationSecretStore(store)->ListPullOperations(base::Context::Background(), 100);
  EXPECT_TRUE(secrets.ok());
  return secrets.ok() ? *secrets : std::vector<credentialstore::PullOperationSecret>{};
}

// Looks in the directory that holds the workspace, since control directories lie beside the root.
// Only secrets in the bench's own store are seen, not those of AnotherAccount.
void PullHarness::ExpectNoLeftovers() {
  for (const std::string& name : List(directory_)) {
    EXPECT_FALSE(name.starts_with(kControlPrefix)) << name;
  }
  EXPECT_TRUE(Secrets().empty());
}

// Compares the recorded state with the service's manifest and its workspace record, so both sides
// must have reached `revision`. The working files are not compared here; Content and ReadTree
// serve for that.
void PullHarness::ExpectState(std::int64_t revision) {
  auto loaded = LoadBaseline(Root());
  ASSERT_OK(loaded);
  content::Manifest expected = service.ManifestOf(std::string(kSlug), revision);
  EXPECT_EQ(loaded->state.baseline_revision, revision);
  EXPECT_EQ(loaded->state.manifest_hash, expected.hash());
  EXPECT_EQ(loaded->state.server_origin, kOrigin);
  EXPECT_EQ(loaded->state.artifact_slug, kSlug);
  EXPECT_EQ(loaded->state.device_id, kDevice);
  EXPECT_EQ(loaded->manifest, expected);
  auto workspace = service.WorkspaceRecord(loaded->state.workspace_id);
  ASSERT_TRUE(workspace.has_value());
  EXPECT_EQ(workspace->last_synced_revision, revision);
}

}  // namespace localsync::testing
