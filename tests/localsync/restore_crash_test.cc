// The restore stopped at every step it takes (each restore phase, the hand-over to the pull and
// every step of that pull), in process through the engine's fault hook and as a child process
// killed with SIGKILL, for a clean folder and one with local changes. Then a person changes the
// folder or leaves it. The next commit of the same restore, with a new confirmation where the
// folder changed, ends with exactly one new revision on the service, the source's content in the
// folder (the person's edits in a backup, or in place when made to the installed tree), the state at the new revision and the lease given back
// exactly once. A restore pull never overwrites a folder that changed under it: it refuses with the
// folder as the person left it, and goes on once the change is undone.
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "child_process.h"
#include "localsync/control_cleanup.h"
#include "platform/fs.h"
#include "pull_harness.h"

namespace localsync {
namespace {

using testing::Content;
using testing::PullHarness;
using testing::ReadTree;
using testing::StopAt;
using testing::Tree;

constexpr std::string_view kEdited = "<p>typed after the stop</p>";

void Prepare(PullHarness& bench, bool dirty) {
  bench.BindAt(2);
  bench.service.GrantLease(bench.WorkspaceID());
  if (dirty) testing::Overwrite(bench.Root() + "/new.txt", "mine");
}

std::vector<std::string> StopPoints(bool dirty) {
  testing::TempDir dir(testing::ManyPullsScratchBase());
  PullHarness bench(dir.path());
  Prepare(bench, dirty);
  std::vector<std::string> names;
  EXPECT_EQ(bench.Restore(bench.RestoreRequest(1), testing::RecordStops(names)).status, PullStatus::kRestored);
  return names;
}

std::optional<Journal> Pending(const PullHarness& bench) {
  auto control = ExistingControl(bench.Root());
  if (!control.ok()) return std::nullopt;
  auto journal = LoadJournal(*control);
  return journal.ok() ? std::optional<Journal>(*journal) : std::nullopt;
}

bool StateAt(const PullHarness& bench, std::int64_t revision) {
  auto local = LoadBaseline(bench.Root());
  return local.ok() && local->state.baseline_revision == revision;
}

// The next commit after the stop, and what a person does when it asks for them.
void ExpectWayForward(PullHarness& bench, const RestoreCommitRequest& original, bool edited) {
  const std::string index = bench.Root() + "/index.html";
  // While the exchange has the folder moved away there is nothing to change.
  edited = edited && testing::Exists(index);
  const std::string before_edit = edited ? testing::ReadFile(index) : "";
  if (edited) testing::Overwrite(index, kEdited);
  const Tree had = testing::Exists(bench.Root()) ? ReadTree(bench.Root()) : Tree();
  std::set<std::string> orphans;
  for (const auto& secret : bench.Secrets()) orphans.insert(secret.operation_id);
  Result r = bench.Restore(original);
  if (r.status == PullStatus::kRecoveryRequired) {
    // A restore pull met a changed folder: nothing is touched, and undoing the change lets it on.
    ASSERT_TRUE(edited) << EncodeResult(r);
    std::optional<Journal> journal = Pending(bench);
    ASSERT_TRUE(journal && journal->kind == JournalKind::kPull) << EncodeResult(r);
    EXPECT_EQ(ReadTree(bench.Root()), had);
    testing::Overwrite(index, before_edit);
    edited = false;
    r = bench.Restore(original);
  }
  if (r.status == PullStatus::kPrepareRequired && !StateAt(bench, 3)) {
    // The folder differs from what the person confirmed: they confirm the overwrite again.
    std::optional<Journal> journal = Pending(bench);
    ASSERT_TRUE(!journal || journal->phase == JournalPhase::kRestoreLocalConfirmationRequired) << EncodeResult(r);
    RestoreCommitRequest again = bench.RestoreRequest(1);
    again.confirmation_hash = std::string(64, 'e');
    r = bench.Restore(again);
  }
  if (r.status != PullStatus::kPrepareRequired) {
    ASSERT_EQ(r.status, PullStatus::kRestored) << EncodeResult(r);
    EXPECT_EQ(r.schema_version, kRestoreResultSchema);
  }
  // An edit made before the new tree was installed went to the backup; one made to the installed
  // tree stays where the person made it.
  const bool edit_in_place = edited && testing::ReadFile(index) == kEdited;
  if (edited && !edit_in_place) {
    ASSERT_EQ(r.status, PullStatus::kRestored);
    ASSERT_FALSE(r.backup.empty());
    EXPECT_EQ(testing::ReadFile(bench.Root() + "/" + r.backup + "/index.html"), kEdited);
  }
  // Finished, by this call or by the stopped one before its last clean-up.
  EXPECT_EQ(bench.service.revision_count(std::string(testing::kSlug)), 3);
  EXPECT_EQ(bench.service.ManifestOf(std::string(testing::kSlug), 3).hash(),
            bench.service.ManifestOf(std::string(testing::kSlug), 1).hash());
  bench.ExpectState(3);
  Tree content;
  for (const auto& [path, bytes] : Content(bench.Root())) {
    if (!path.starts_with(".artifact/")) content[path] = bytes;
  }
  Tree expected = testing::WithProtected(PullHarness::Revision1());
  if (edit_in_place) expected["index.html"] = std::string(kEdited);
  EXPECT_EQ(content, expected);
  EXPECT_FALSE(bench.service.LeaseHeld(bench.WorkspaceID()));
  EXPECT_EQ(bench.service.release_count(), 1);
  EXPECT_FALSE(Pending(bench).has_value());
  // A stop after the finished operation's directory was renamed leaves that residue, which the
  // next operation clears.
  auto control = ResolveControl(bench.Root());
  ASSERT_TRUE(control.ok());
  ASSERT_TRUE(CleanupCompletedResidue(*control).ok());
  for (const std::string& name : testing::List(bench.directory())) {
    EXPECT_FALSE(name.starts_with(kControlPrefix)) << name;
  }
  // A killed operation's secret outlives it until it expires; nothing else is left.
  for (const auto& secret : bench.Secrets()) EXPECT_TRUE(orphans.contains(secret.operation_id));
}

void RunTable(bool dirty, bool in_child) {
  const std::vector<std::string> stops = StopPoints(dirty);
  ASSERT_GE(stops.size(), 20u);
  std::optional<testing::CrashChildren> children;
  if (in_child) children.emplace();
  for (std::size_t stop = 0; stop < stops.size(); ++stop) {
    const std::string where = std::string(dirty ? "dirty" : "clean") + (in_child ? " killed at #" : " stopped at #") +
                              std::to_string(stop) + " " + stops[stop];
    testing::TempDir dir(testing::ManyPullsScratchBase());
    RestoreCommitRequest original;
    {
      PullHarness bench(dir.path());
      Prepare(bench, dirty);
      original = bench.RestoreRequest(1);
      bench.service.Save(bench.ServiceFile());
    }
    if (in_child) {
      ASSERT_TRUE(children->KillAt(dir.path(), stop, dirty, "restore")) << where;
    } else {
      PullHarness bench(dir.path());
      bench.Restore(original, StopAt(stop));
      bench.service.Save(bench.ServiceFile());
    }
    testing::TempDir saved(testing::ManyPullsScratchBase());
    testing::CopyTree(dir.path(), saved.Join("bench"));
    for (bool edited : {false, true}) {
      SCOPED_TRACE(where + (edited ? ", edited" : ", unchanged"));
      if (edited) {
        ASSERT_TRUE(platform::RemoveAll(dir.path()).ok());
        testing::CopyTree(saved.Join("bench"), dir.path());
      }
      PullHarness bench(dir.path());
      ExpectWayForward(bench, original, edited);
    }
  }
}

TEST(RestoreCrash, CleanFolderStoppedInProcess) { RunTable(false, false); }
TEST(RestoreCrash, DirtyFolderStoppedInProcess) { RunTable(true, false); }
TEST(RestoreCrash, CleanFolderKilledInAChild) { RunTable(false, true); }
TEST(RestoreCrash, DirtyFolderKilledInAChild) { RunTable(true, true); }

}  // namespace
}  // namespace localsync
