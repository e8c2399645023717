/*
 * Sets up a published artifact and an empty folder to pull it into, and supplies the coordinators
 * and engines that work on them. The base fixture must be set up first, because the folders, the
 * fake service and the credential store come from it. Coordinators and engines made in one test
 * share that service, store and lock directory, so they meet each other's locks as separate
 * processes would. PublishSite refreshes published_ after each commit, which lets a test compare a
 * pulled folder with the current revision.
 */
#include "pull_fixture.h"

#include "localsync/control.h"
#include "localsync/pull_api_client.h"
#include "platform/fs.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace mcpserver::pull::testing {

Tree ReadTree(const std::string& root) {
  Tree tree;
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& dir, const std::string& rel) {
    for (const std::string& name : support::List(dir)) {
      // Skipped at the top level only; a folder of that name further down is read like any other.
      if (rel.empty() && name == ".artifact") continue;
      std::string path = dir + "/" + name;
      std::string relative = rel.empty() ? name : rel + "/" + name;
      // Whether the entry can be listed as a directory decides between descending and reading it
      // as a file.
      if (platform::ReadDir(path).ok()) {
        walk(path, relative);
      } else {
        tree[relative] = support::ReadFile(path);
      }
    }
  };
  walk(root, "");
  return tree;
}

void PullTest::SetUp() {
  PublishTest::SetUp();
  site_ = Root();
  copy_ = dir_.Join("copy");
  support::MakeDir(copy_);
  WriteSite("index.html", "<h1>one</h1>");
  WriteSite("css/site.css", "body{}");
  WriteSite("notes.txt", "notes");
  publish::CommitPublishOutput first = Publish(*NewCoordinator());
  // The first prepare of a test needs slug_ and the published files, so a failed publish stops the
  // set-up here.
  ASSERT_EQ(first.status, "published") << first.next_action;
  slug_ = first.artifact_slug;
  published_ = ReadTree(site_);
}

std::unique_ptr<localsync::Engine> PullTest::NewEngine(localsync::FaultHook fault) {
  localsync::EngineOptions o;
  o.server_origin = fake_.origin();
  o.api = localsync::NewClientPullAPI(
      apiclient::Client::NewAuthenticated(fake_.origin(), publish::testing::LoopbackHTTP(), installation_.credential)
          .value());
  o.credentials = store_;
  o.locks = localsync::NewLockManager(dir_.path() + "/locks").value();
  o.device_name = "Test Desktop";
  o.fault = std::move(fault);
  return localsync::NewEngine(std::move(o)).value();
}

std::shared_ptr<PullCoordinator> PullTest::NewPull(const std::function<void(PullOptions&)>& adjust) {
  PullOptions options = publish::testing::PullOptionsFor(fake_.origin(), dir_.path(), store_);
  // Runs last, so a test's change replaces the fixture's own option.
  if (adjust) adjust(options);
  return std::make_shared<PullCoordinator>(std::move(options));
}

void PullTest::PublishSite() {
  auto publisher = NewCoordinator();
  publish::PreparePublishOutput prepared = publisher->Prepare(ctx_, site_, "", "");
  ASSERT_EQ(prepared.status, "prepared") << prepared.next_action;
  ASSERT_EQ(publisher->Commit(ctx_, {prepared.manifest_hash, "bound", "", ""}).status, "published");
  published_ = ReadTree(site_);
}

void PullTest::WriteSite(const std::string& relative, const std::string& bytes) const {
  std::string path = site_ + "/" + relative;
  if (support::Exists(path)) {
    ASSERT_TRUE(platform::Remove(path).ok());
  }
  support::WriteFile(path, bytes);
}

PreparePullOutput PullTest::Prepare(PullCoordinator& pull, const std::string& root, const std::string& slug) {
  return pull.Prepare(ctx_, {root, slug});
}

CommitPullOutput PullTest::PullCopy(PullCoordinator& pull) {
  PreparePullOutput prepared = Prepare(pull, copy_, slug_);
  EXPECT_EQ(prepared.status, "prepared") << prepared.next_action;
  return pull.Commit(ctx_, {prepared.confirmation_hash});
}

std::string PullTest::FinishedJournalOfCopy() {
  // Fails one step only, which comes after the pull's own work: the commit still answers "pulled",
  // and just the removal of the renamed control directory is left undone.
  auto stopped = std::make_shared<HookedRunner>(NewEngine([](std::string_view step) {
    return step == "control_completed" ? base::Status(base::Error::New("stopped")) : base::Ok();
  }));
  auto pull = NewPull([&](PullOptions& options) { options.runner = stopped; });
  EXPECT_EQ(PullCopy(*pull).status, "pulled");
  const std::string control = localsync::ResolveControl(copy_)->path;
  for (const std::string& name : support::List(dir_.path())) {
    const std::string path = dir_.Join(name);
    // Matched by prefix, so a name with something after the suffix is found too.
    if (!path.starts_with(control + std::string(localsync::kCompletedSuffix))) continue;
    std::string journal = support::ReadFile(path + "/pending-operation.json");
    // Removed once its journal is read, so the caller starts without a leftover and can plant its
    // own.
    EXPECT_OK(platform::RemoveAll(path));
    return journal;
  }
  ADD_FAILURE() << "no completed form of " << control;
  return std::string();
}

}  // namespace mcpserver::pull::testing
