// The exchange of a pull (the old root moved aside, the protected entries carried into the new
// tree, the new tree moved into place) stopped at every step, and then the engine's own resume
// path (the next Pull, which recovers the journal) stopped again at every step of its own, in
// process and as a child process killed with SIGKILL. However often it is stopped, resuming ends
// in the one installed tree.
#include <gtest/gtest.h>

#include "child_process.h"
#include "pull_harness.h"

namespace localsync {
namespace {

using testing::PullHarness;
using testing::ReadTree;
using testing::RecordStops;
using testing::StopAt;
using testing::Tree;

constexpr std::string_view kEarlierBackup = ".artifact/backup/20260813T090000.000000000Z-abcdefgh/x";

// A bound workspace whose protected entries all have to cross: a secret, a dependency tree and an
// earlier backup.
void Prepare(PullHarness& bench) {
  bench.BindAtRevision1();
  testing::WriteFile(bench.Root() + "/.env", "secret");
  testing::WriteFile(bench.Root() + "/" + std::string(kEarlierBackup), "b");
}

Tree Installed() {
  Tree tree = testing::WithProtected(PullHarness::Revision2());
  tree[".env"] = "secret";
  tree[std::string(kEarlierBackup)] = "b";
  return tree;
}

// The stops of a first pull inside the exchange, one for each layout it passes through: the
// journal at old_root_moved with the root still in place, the root moved aside, each of the four
// protected entries (.artifact/backup, .env, .git, node_modules) carried across, the new tree in
// the root.
std::vector<std::size_t> ExchangeStops() {
  testing::TempDir dir(testing::ManyPullsScratchBase());
  PullHarness bench(dir.path());
  Prepare(bench);
  std::vector<std::string> steps;
  EXPECT_EQ(bench.Pull(false, "", RecordStops(steps)).status, PullStatus::kPulled);
  std::vector<std::size_t> stops;
  bool inside = false;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (inside && (steps[i] == "before_old_root_move" || steps[i].starts_with("after_"))) stops.push_back(i);
    if (steps[i] == "staging_ready") inside = true;
    if (steps[i] == "after_root_install") break;
  }
  EXPECT_EQ(stops.size(), 7u);
  return stops;
}

// `killed`: an operation killed after its clean-up and before it deleted its secret leaves that
// secret until it expires (nothing else of it).
void ExpectInstalled(PullHarness& bench, const Result& r, bool killed = false) {
  EXPECT_EQ(r.status, PullStatus::kPulled) << EncodeResult(r);
  Tree found = ReadTree(bench.Root());
  found.erase(".artifact/state.json");
  found.erase(".artifact/baseline.json");
  EXPECT_EQ(found, Installed());
  bench.ExpectState(2);
  if (!killed) {
    bench.ExpectNoLeftovers();
    return;
  }
  for (const std::string& name : testing::List(bench.directory())) {
    EXPECT_FALSE(name.starts_with(kControlPrefix)) << name;
  }
}

TEST(Exchange, StoppedAtEveryStepAndResumedThroughRecoveryStoppedAtEveryStep) {
  for (std::size_t first : ExchangeStops()) {
    // How many steps the resume of this stop takes.
    std::vector<std::string> resume_steps;
    {
      testing::TempDir dir(testing::ManyPullsScratchBase());
      PullHarness bench(dir.path());
      Prepare(bench);
      bench.Pull(false, "", StopAt(first));
      ExpectInstalled(bench, bench.Pull(false, "", RecordStops(resume_steps)));
    }
    for (std::size_t second = 0; second < resume_steps.size(); ++second) {
      SCOPED_TRACE("first stop #" + std::to_string(first) + ", resume stopped at " + resume_steps[second]);
      testing::TempDir dir(testing::ManyPullsScratchBase());
      PullHarness bench(dir.path());
      Prepare(bench);
      bench.Pull(false, "", StopAt(first));
      bench.Pull(false, "", StopAt(second));
      ExpectInstalled(bench, bench.Pull(false, ""));
    }
  }
}

TEST(Exchange, ResumeKilledAtEveryStepAndResumedAgain) {
  // The first pull stops halfway through carrying the protected entries across.
  const std::vector<std::size_t> stops = ExchangeStops();
  const std::size_t first = stops[stops.size() / 2];
  std::vector<std::string> resume_steps;
  {
    testing::TempDir dir(testing::ManyPullsScratchBase());
    PullHarness bench(dir.path());
    Prepare(bench);
    bench.Pull(false, "", StopAt(first));
    ExpectInstalled(bench, bench.Pull(false, "", RecordStops(resume_steps)));
  }
  testing::CrashChildren children;
  for (std::size_t second = 0; second < resume_steps.size(); ++second) {
    SCOPED_TRACE("resume killed at " + resume_steps[second]);
    testing::TempDir dir(testing::ManyPullsScratchBase());
    {
      PullHarness bench(dir.path());
      Prepare(bench);
      bench.Pull(false, "", StopAt(first));
      bench.service.Save(bench.ServiceFile());
    }
    ASSERT_TRUE(children.KillAt(dir.path(), second, false, ""));
    PullHarness bench(dir.path());
    ExpectInstalled(bench, bench.Pull(false, ""), true);
  }
}

}  // namespace
}  // namespace localsync
