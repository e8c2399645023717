// The pull stopped at every checkpoint (right after each journal phase and around each rename),
// in process by the engine's test hook and as a child process killed with SIGKILL, for a new
// workspace, a clean bound one and a forced pull over local changes. The next call must finish
// the pull, cancel it or roll it back exactly as the phase tables say, with no user file lost and
// no secret or control directory left behind.
#include <iostream>
#include <set>

#include <gtest/gtest.h>

#include "child_process.h"
#include "pull_harness.h"

namespace localsync {
namespace {

using testing::Content;
using testing::PullHarness;
using testing::ReadTree;
using testing::Tree;

enum class Scenario { kNewWorkspace, kPlain, kForced };

struct ScenarioRow {
  Scenario scenario;
  const char* name;
};
constexpr ScenarioRow kScenarios[] = {
    {Scenario::kNewWorkspace, "new"}, {Scenario::kPlain, "plain"}, {Scenario::kForced, "forced"}};

void Prepare(PullHarness& bench, Scenario s) {
  if (s == Scenario::kNewWorkspace) {
    testing::MakeDir(bench.Root());
    return;
  }
  bench.BindAtRevision1();
  if (s == Scenario::kForced) {
    testing::Overwrite(bench.Root() + "/index.html", "<p>mine</p>");
    testing::WriteFile(bench.Root() + "/notes.txt", "draft");
  }
}

Result RunPull(PullHarness& bench, Scenario s, std::function<base::Status(std::string_view)> fault = nullptr) {
  return bench.Pull(s == Scenario::kForced, s == Scenario::kNewWorkspace ? std::string(testing::kSlug) : "",
                    std::move(fault));
}

// The checkpoints a whole pull of the scenario passes, in order.
std::vector<std::string> Checkpoints(Scenario s) {
  testing::TempDir dir;
  PullHarness bench(dir.path());
  Prepare(bench, s);
  std::vector<std::string> names;
  Result r = RunPull(bench, s, [&](std::string_view name) {
    names.emplace_back(name);
    return base::Ok();
  });
  EXPECT_EQ(r.status, PullStatus::kPulled);
  return names;
}

// A hook that stops the pull at its `stop`-th checkpoint.
std::function<base::Status(std::string_view)> StopAt(std::size_t stop, std::function<void()> at_stop = nullptr) {
  auto count = std::make_shared<std::size_t>(0);
  return [=](std::string_view) -> base::Status {
    if ((*count)++ != stop) return base::Ok();
    if (at_stop) at_stop();
    return base::Error::New("stopped by test");
  };
}

// The pull finished: the new revision, the protected entries, the backup of local changes, and
// nothing left of the operation.
void ExpectFinished(PullHarness& bench, Scenario s, const Result& r, const Tree& before) {
  EXPECT_EQ(r.status, PullStatus::kPulled) << EncodeResult(r);
  EXPECT_EQ(r.revision, 2);
  Tree expected = s == Scenario::kNewWorkspace ? PullHarness::Revision2() : testing::WithProtected(PullHarness::Revision2());
  Tree content = Content(bench.Root());
  if (s == Scenario::kForced) {
    ASSERT_FALSE(r.backup.empty());
    Tree dirty = before;
    std::erase_if(dirty, [](const auto& e) {
      return e.first.starts_with(".artifact/") || e.first.starts_with(".git/") || e.first.starts_with("node_modules/");
    });
    EXPECT_EQ(ReadTree(bench.Root() + "/" + r.backup), dirty);
  } else {
    EXPECT_TRUE(r.backup.empty());
  }
  EXPECT_EQ(content, expected);
  bench.ExpectState(2);
  bench.ExpectNoLeftovers();
}

// The pull was cancelled or rolled back: the workspace exactly as before, nothing left.
void ExpectUndone(PullHarness& bench, const Result& r, const Tree& before) {
  EXPECT_EQ(r.status, PullStatus::kRevisionConflict) << EncodeResult(r);
  EXPECT_EQ(r.next_action, NextAction::kRetryPull);
  EXPECT_EQ(ReadTree(bench.Root()), before);
  bench.ExpectNoLeftovers();
}

// After the pull's transaction expired, the next call cancels it while the root is untouched,
// rolls the exchange back when the service refuses to complete, and finishes once it completed.
bool UndoneAfterExpiry(const std::string& checkpoint) {
  static const std::set<std::string> kUndone = {
      "pull_begun",          "staging_downloaded", "staging_ready",        "before_old_root_move",
      "after_old_root_move", "before_preserve",    "after_preserve",       "before_root_install",
      "after_root_install",  "complete_requested"};
  return kUndone.contains(checkpoint);
}

TEST(PullCrash, StoppedInProcessAtEveryCheckpoint) {
  for (const ScenarioRow& row : kScenarios) {
    std::vector<std::string> names = Checkpoints(row.scenario);
    ASSERT_GE(names.size(), 14u);
    for (bool expired : {false, true}) {
      for (std::size_t stop = 0; stop < names.size(); ++stop) {
        SCOPED_TRACE(std::string(row.name) + (expired ? " expired " : " ") + names[stop] + " #" + std::to_string(stop));
        testing::TempDir dir;
        PullHarness bench(dir.path());
        Prepare(bench, row.scenario);
        Tree before = ReadTree(bench.Root());
        Result stopped = RunPull(bench, row.scenario, StopAt(stop));
        EXPECT_EQ(stopped.status, PullStatus::kServerUnavailable);
        EXPECT_EQ(stopped.next_action, NextAction::kRetryRecovery);
        if (expired) bench.clock.Advance(std::chrono::hours(1));
        Result next = RunPull(bench, row.scenario);
        if (expired && UndoneAfterExpiry(names[stop])) {
          ExpectUndone(bench, next, before);
        } else {
          ExpectFinished(bench, row.scenario, next, before);
        }
      }
    }
  }
}

// Child side: runs the pull the parent prepared and, at the checkpoint named by the argument,
// saves the service's state, announces the stop and waits to be killed.
TEST(PullCrashChild, PullUntilKilled) {
  if (testing::ChildRole() != "pull") GTEST_SKIP() << "runs only as a child process";
  std::string arg = testing::ChildArg();
  std::size_t first = arg.find('|');
  std::size_t second = arg.find('|', first + 1);
  std::string directory = arg.substr(0, first);
  std::size_t stop = std::stoul(arg.substr(first + 1, second - first - 1));
  Scenario s = static_cast<Scenario>(std::stoi(arg.substr(second + 1)));
  PullHarness bench(directory);
  RunPull(bench, s, StopAt(stop, [&] {
            bench.service.Save(bench.ServiceFile());
            std::cout << "STOPPED" << std::endl;
            std::string line;
            std::getline(std::cin, line);
          }));
  ADD_FAILURE() << "the parent should have killed this process";
}

TEST(PullCrash, ChildKilledAtEveryCheckpoint) {
  for (const ScenarioRow& row : kScenarios) {
    std::vector<std::string> names = Checkpoints(row.scenario);
    for (std::size_t stop = 0; stop < names.size(); ++stop) {
      SCOPED_TRACE(std::string(row.name) + " " + names[stop] + " #" + std::to_string(stop));
      testing::TempDir dir;
      Tree before;
      {
        PullHarness bench(dir.path());
        Prepare(bench, row.scenario);
        bench.service.Save(bench.ServiceFile());
        before = ReadTree(bench.Root());
      }
      platform::Child child = testing::StartChild(
          "PullCrashChild.PullUntilKilled", "pull",
          dir.path() + "|" + std::to_string(stop) + "|" + std::to_string(static_cast<int>(row.scenario)));
      ASSERT_TRUE(testing::WaitForLine(child, "STOPPED"));
      ASSERT_TRUE(child.Kill().ok());
      ASSERT_TRUE(child.Wait().ok());
      PullHarness bench(dir.path());
      ExpectFinished(bench, row.scenario, RunPull(bench, row.scenario), before);
    }
  }
}

}  // namespace
}  // namespace localsync
