// A workspace folder whose path is 200 characters, in a folder of 198, holding a file 512 bytes
// deep (the longest path an artifact may hold): the control directory beside the folder, the
// staged and the old tree in it and the pull's backup add their own length to each path, far past
// what a plain Windows path may hold. A forced pull stopped at each of its journal phases is
// finished by the next, with the person's deep file in the backup.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "localsync/pull_result.h"
#include "platform/path_policy.h"
#include "platform/wine.h"
#include "pull_harness.h"

namespace localsync {
namespace {

using testing::PullHarness;

constexpr std::size_t kRootLength = 200;

// The file the person edited, 512 bytes below the folder.
std::string DeepFile() {
  const std::string segment(100, 'd');
  return segment + "/" + segment + "/" + segment + "/" + segment + "/" + std::string(104, 'f') + ".txt";
}

// A bench whose workspace folder has a path of kRootLength characters, bound at revision 1, with
// the deep file added.
std::string LongBench(const testing::TempDir& scratch) {
  // The bench's folder is its directory and "/ws".
  const std::string directory =
      platform::NativePolicy().Join({scratch.path(), std::string(kRootLength - scratch.path().size() - 4, 'p')});
  testing::MakeDir(directory);
  PullHarness bench(directory);
  EXPECT_EQ(bench.Root().size(), kRootLength);
  bench.BindAtRevision1();
  testing::WriteFile(bench.Root() + "/" + DeepFile(), "typed by the person");
  bench.service.Save(bench.ServiceFile());
  return directory;
}

// The pull's journal phases, where a stop leaves the operation to the next call. Under Wine,
// where every pull of this tree takes seconds, the one where the whole tree lies deepest: the
// folder moved into the control directory beside it.
std::vector<std::string_view> StopPhases() {
  if (platform::WineVersion()) return {"after_old_root_move"};
  return {"pull_begun",         "staging_ready",      "before_old_root_move", "after_old_root_move",
          "before_preserve",    "after_preserve",     "before_root_install",  "after_root_install",
          "complete_requested", "remote_completed",   "state_written",        "backup_installed"};
}

// Stops the operation the first time it reaches `phase`, as a crash there would.
FaultHook StopAtPhase(std::string_view phase) {
  auto stopped = std::make_shared<bool>(false);
  return [phase, stopped](std::string_view step) -> base::Status {
    if (step != phase || std::exchange(*stopped, true)) return base::Ok();
    return base::Error::New("stopped by test");
  };
}

TEST(LongPaths, AForcedPullStoppedAtEachJournalPhaseIsFinishedByTheNext) {
  for (std::string_view phase : StopPhases()) {
    SCOPED_TRACE("stopped at " + std::string(phase));
    testing::TempDir scratch;
    const std::string directory = LongBench(scratch);
    {
      PullHarness bench(directory);
      EXPECT_EQ(bench.Pull(true, "", StopAtPhase(phase)).status, PullStatus::kServerUnavailable);
      bench.service.Save(bench.ServiceFile());
    }
    PullHarness bench(directory);
    const Result next = bench.Pull(true, "");
    ASSERT_EQ(next.status, PullStatus::kPulled) << EncodeResult(next);
    EXPECT_EQ(testing::Content(bench.Root()), testing::WithProtected(PullHarness::Revision2()));
    const std::vector<std::string> backups = testing::List(bench.Root() + "/.artifact/backup");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(testing::ReadFile(bench.Root() + "/.artifact/backup/" + backups[0] + "/" + DeepFile()),
              "typed by the person");
    bench.ExpectNoLeftovers();
  }
}

}  // namespace
}  // namespace localsync
