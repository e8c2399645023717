// The watch killed with SIGKILL in a child process right after each step of a publish that must
// survive a crash, its lease still held on the service. Then a person changes the folder as they
// would: not at all, saving again, or deleting a file. The next start finishes the interrupted
// publish first (replaying its change set under the same key, or sending it for the first time)
// and reports one "published" for it; what the person did afterwards follows as any change would.
// A journal damaged after the kill names no publish to finish: it is set aside, owner-only, with
// the frozen copy in a backup in the folder, and the watch goes on from the folder and the service
// as they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "child_process.h"
#include "content/content.h"
#include "crypto/hash.h"
#include "fixtures.h"
#include "localsync/control.h"
#include "localsync/journal.h"
#include "platform/fs.h"
#include "localsync/state.h"
#include "support/status.h"
#include "watch_bench.h"

namespace localsync::testing {
namespace {

enum class AfterKill { kNothing, kSavedAgain, kDeleted, kJournalDamaged };

// Every point at which a publish writes its journal, or leaves the service ahead of the journal.
constexpr std::string_view kWatchKillPoints[] = {"watch_prepared",       "blobs_uploaded",   "watch_requested",
                                                 "change_set_committed", "remote_committed", "state_files_written",
                                                 "state_written"};

std::string NameOfAfterKill(AfterKill change) {
  switch (change) {
    case AfterKill::kNothing: return "Untouched";
    case AfterKill::kSavedAgain: return "SavedAgain";
    case AfterKill::kDeleted: return "Deleted";
    case AfterKill::kJournalDamaged: return "JournalDamaged";
  }
  return "";
}

void PrintTo(AfterKill change, std::ostream* out) { *out << NameOfAfterKill(change); }

class WatchKilledInAChild : public WatchBench,
                            public ::testing::WithParamInterface<std::tuple<std::string_view, AfterKill>> {};

TEST_P(WatchKilledInAChild, NextStartPublishesTheInterruptedChangeOnce) {
  const auto [checkpoint, change] = GetParam();
  Write("index.html", "<p>saved before the kill</p>");
  platform::Child child = StartWatchCrashChild(dir_.path(), origin_, root_, checkpoint);
  ASSERT_TRUE(WaitForLine(child, "STOPPED"));
  ASSERT_OK(child.Kill());
  ASSERT_OK(child.Wait());
  ASSERT_TRUE(HasControl());

  switch (change) {
    case AfterKill::kNothing:
      break;
    case AfterKill::kSavedAgain:
      Write("index.html", "<p>saved after the kill</p>");
      Write("about.html", "<p>new page</p>");
      break;
    case AfterKill::kDeleted:
      Remove("css/site.css");
      break;
    case AfterKill::kJournalDamaged:
      break;
  }
  if (change == AfterKill::kJournalDamaged) {
    const std::string journal = ResolveControl(root_)->path + "/" + std::string(kJournalFileName);
    const std::size_t point = std::find(std::begin(kWatchKillPoints), std::end(kWatchKillPoints), checkpoint) -
                              std::begin(kWatchKillPoints);
    const std::string damaged = DamageJournal(journal, kJournalDamages[point % std::size(kJournalDamages)]);
    auto engine = Engine();
    WatchRun run(*engine, root_);
    ASSERT_TRUE(AdvanceUntil([&] { return run.Ended() || !HasControl(); }, "the journal set aside"));
    EXPECT_FALSE(HasControl());
    std::vector<std::string> kept;
    for (const std::string& name : support::List(root_ + "/.artifact/backup")) {
      const std::string path = root_ + "/.artifact/backup/" + name + "/" + std::string(kJournalFileName);
      if (support::Exists(path) && support::ReadFile(path) == damaged) kept.push_back(path);
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(platform::Lstat(kept[0])->mode, 0600u);
    // The saved change reaches the service once: published by this run, or before the kill.
    if (CurrentRevision() == 1) {
      ASSERT_TRUE(run.WaitFor("published"));
    }
    EXPECT_EQ(CurrentRevision(), 2);
    EXPECT_NE(run.Stop().status, "recovery_required") << ::testing::PrintToString(run.Statuses());
    return;
  }

  auto engine = Engine();
  WatchRun run(*engine, root_);
  if (change == AfterKill::kDeleted) {
    WatchResult parked = run.Join();
    EXPECT_EQ(run.Statuses(), (std::vector<std::string>{"published", "deletion_confirmation_required"}));
    EXPECT_EQ(parked.status, "deletion_confirmation_required");
    EXPECT_EQ(parked.revision, 2);
    EXPECT_EQ(parked.deletion_paths, std::vector<std::string>{"css/site.css"});
    EXPECT_EQ(ReadJournal().phase, JournalPhase::kWatchDeletionPending);
    EXPECT_EQ(CurrentRevision(), 2);
    return;
  }
  ASSERT_TRUE(run.WaitFor("watching")) << ::testing::PrintToString(run.Statuses());
  const std::int64_t last = change == AfterKill::kSavedAgain ? 3 : 2;
  std::vector<std::string> expected(static_cast<std::size_t>(last - 1), "published");
  expected.push_back("watching");
  EXPECT_EQ(run.Statuses(), expected);
  EXPECT_EQ(run.Results().front().revision, 2);
  EXPECT_EQ(CurrentRevision(), last);
  EXPECT_FALSE(HasControl());
  ASSERT_OK_AND_ASSIGN(LocalBaseline local, LoadBaseline(root_));
  EXPECT_EQ(local.state.baseline_revision, last);
  // The interrupted publish is revision 2 exactly as it was saved before the kill.
  ASSERT_OK_AND_ASSIGN(apiclient::RevisionManifest second, client_->GetManifest(ctx_, slug_, 2));
  const content::File* page = nullptr;
  for (const content::File& f : second.manifest.files()) page = f.path == "index.html" ? &f : page;
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->sha256, crypto::Sha256Hex("<p>saved before the kill</p>"));
  EXPECT_EQ(run.Stop().status, "stopped");
}

INSTANTIATE_TEST_SUITE_P(EveryJournalPoint, WatchKilledInAChild,
                         ::testing::Combine(::testing::ValuesIn(kWatchKillPoints),
                                            ::testing::Values(AfterKill::kNothing, AfterKill::kSavedAgain,
                                                              AfterKill::kDeleted, AfterKill::kJournalDamaged)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)) + "_" +
                                  NameOfAfterKill(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace localsync::testing
