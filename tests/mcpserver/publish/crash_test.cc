// A publish stopped at a checkpoint whose journal is then damaged, and a publish killed at every
// checkpoint as a child process: the next prepare of a fresh coordinator sets the damaged journal
// aside and goes on, and finishes the killed publish with exactly one revision on the service.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "crash_fixture.h"
#include "localsync/child_process.h"

namespace mcpserver::publish {
namespace {

using crash_testing::kScenarios;
using crash_testing::NameOf;
using crash_testing::PublishCrashTest;
using crash_testing::ReadTree;
using crash_testing::Scenario;
using crash_testing::StopAt;
using crash_testing::Tree;

// A journal damaged after the stop names no publish to finish: the next prepare sets it aside,
// owner-only, in a backup in the folder, with what the control directory held, and goes on from
// the folder and the service as they are.
TEST_F(PublishCrashTest, DamagedJournalIsSetAsideAndThePrepareGoesOn) {
  for (Scenario s : kScenarios) {
    std::vector<std::string> names = Checkpoints(s);
    for (std::size_t stop = 0; stop < names.size(); ++stop) {
      std::string name = std::string(NameOf(s)) + "-damaged-" + names[stop];
      SCOPED_TRACE(name);
      Arrange(s, name);
      Run(s, StopAt(stop));
      const std::string journal = localsync::ResolveControl(Root())->path + "/pending-operation.json";
      if (!support::Exists(journal)) continue;
      std::string bytes = support::ReadFile(journal);
      bytes.resize(bytes.size() / 2);
      ASSERT_TRUE(platform::Remove(journal).ok());
      support::WriteFile(journal, bytes, 0644);
      const Tree files = ReadTree(Root());

      PreparePublishOutput out = NewCoordinator()->Prepare(ctx_, Root(), s == Scenario::kNew ? "new" : "", "");
      // The service may hold the stopped publish already; then the folder is behind it.
      EXPECT_TRUE(out.status == "prepared" || out.status + " " + out.next_action == "revision_conflict pull_artifact")
          << out.status << " " << out.next_action;
      EXPECT_FALSE(HasControl());
      EXPECT_EQ(ReadTree(Root()), files);
      std::vector<std::string> kept;
      for (const std::string& backup : support::List(Root() + "/.artifact/backup")) {
        const std::string path = Root() + "/.artifact/backup/" + backup + "/pending-operation.json";
        if (support::Exists(path) && support::ReadFile(path) == bytes) kept.push_back(path);
      }
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(platform::Lstat(kept[0])->mode, 0600u);
    }
  }
}

// Child side: publishes the folder the parent arranged and, at the checkpoint named by the
// argument, announces the stop and waits to be killed.
TEST(PublishCrashChild, PublishUntilKilled) {
  if (localsync::testing::ChildRole() != "publish") GTEST_SKIP() << "runs only as a child process";
  std::istringstream arg(localsync::testing::ChildArg());
  std::string dir, origin, root, stop, scenario;
  std::getline(arg, dir, '|');
  std::getline(arg, origin, '|');
  std::getline(arg, root, '|');
  std::getline(arg, stop, '|');
  std::getline(arg, scenario, '|');
  Scenario s = scenario == "new" ? Scenario::kNew : Scenario::kBound;
  PublishOptions options = testing::OptionsFor(origin, dir, testing::OpenStore(dir));
  options.fault = StopAt(std::stoul(stop), [] {
    std::cout << "STOPPED" << std::endl;
    std::string line;
    std::getline(std::cin, line);
  });
  PublishCoordinator coordinator(std::move(options));
  base::Context ctx = base::Context::Background();
  PreparePublishOutput prepared = coordinator.Prepare(ctx, root, s == Scenario::kNew ? "new" : "", "");
  coordinator.Commit(ctx, {prepared.manifest_hash, s == Scenario::kNew ? "new" : "bound", s == Scenario::kNew ? "Site" : "", ""});
  ADD_FAILURE() << "the parent should have killed this process";
}

TEST_F(PublishCrashTest, ChildKilledAtEveryCheckpoint) {
  for (Scenario s : kScenarios) {
    std::vector<std::string> names = Checkpoints(s);
    for (std::size_t stop = 0; stop < names.size(); ++stop) {
      std::string name = std::string("killed-") + NameOf(s) + "-" + names[stop];
      SCOPED_TRACE(name);
      Arrange(s, name);
      platform::Child child = localsync::testing::StartChild(
          "PublishCrashChild.PublishUntilKilled", "publish",
          dir_.path() + "|" + fake_.origin() + "|" + Root() + "|" + std::to_string(stop) + "|" + NameOf(s));
      ASSERT_TRUE(localsync::testing::WaitForLine(child, "STOPPED"));
      ASSERT_TRUE(child.Kill().ok());
      ASSERT_TRUE(child.Wait().ok());
      ExpectNextCallFinishes(s, names[stop], false);
    }
  }
}

}  // namespace
}  // namespace mcpserver::publish
