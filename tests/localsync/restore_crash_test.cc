// The restore stopped at every step it takes (each restore phase, the hand-over to the pull and
// every step of that pull), in process through the engine's fault hook and as a child process
// killed with SIGKILL, for a clean folder and one with local changes. Then a person changes the
// folder or leaves it. The next commit of the same restore, with a new confirmation where the
// folder changed, ends with exactly one new revision on the service, the source's content in the
// folder (the person's edits in a backup, or in place when made to the installed tree), the state
// at the new revision and the lease given back exactly once. A restore pull never overwrites a
// folder that changed under it without keeping it: the folder as it is now goes into the pull's
// backup, and so does a folder made again while the exchange had it moved away. A damaged journal
// is set aside with the folder put back, and a pull then brings the folder to what the service
// holds.
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "child_process.h"
#include "localsync/control_cleanup.h"
#include "platform/fs.h"
#include "platform/special_files.h"
#include "pull_harness.h"

namespace localsync {
namespace {

using testing::Content;
using testing::PullHarness;
using testing::ReadTree;
using testing::StopAt;
using testing::Tree;

constexpr std::string_view kEdited = "<p>typed after the stop</p>";
constexpr std::string_view kMadeAgain = "<p>saved by the editor while the folder was away</p>";

enum class AfterStop { kNone, kEdited, kRecreateFolder, kRecreateFolderWithLink, kRecreateAsFile, kDamageJournal };

constexpr AfterStop kAfterStops[] = {AfterStop::kNone,           AfterStop::kEdited,
                                     AfterStop::kRecreateFolder, AfterStop::kRecreateFolderWithLink,
                                     AfterStop::kRecreateAsFile, AfterStop::kDamageJournal};

const char* NameOfAfterStop(AfterStop c) {
  switch (c) {
    case AfterStop::kNone: return "unchanged";
    case AfterStop::kEdited: return "edited";
    case AfterStop::kRecreateFolder: return "folder made again";
    case AfterStop::kRecreateFolderWithLink: return "folder made again with a link and a fifo";
    case AfterStop::kRecreateAsFile: return "file made in the folder's place";
    case AfterStop::kDamageJournal: return "journal damaged";
  }
  return "";
}

std::string PendingJournalPath(const PullHarness& bench) {
  return ResolveControl(bench.Root())->path + "/" + std::string(kJournalFileName);
}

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
  if (edited) testing::Overwrite(index, kEdited);
  const Tree had = testing::Exists(bench.Root()) ? ReadTree(bench.Root()) : Tree();
  std::set<std::string> orphans;
  for (const auto& secret : bench.Secrets()) orphans.insert(secret.operation_id);
  Result r = bench.Restore(original);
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

// A folder made again while the exchange had it moved away is kept among the backups, or, what no
// backup can hold, whole beside the folder under the name the answer gives; the restore finishes
// as if nothing had happened.
void ExpectRecreatedFolderKept(PullHarness& bench, const RestoreCommitRequest& original, AfterStop shape) {
  const std::string root = bench.Root();
  if (shape == AfterStop::kRecreateAsFile) {
    testing::WriteFile(root, kMadeAgain);
  } else {
    testing::WriteFile(root + "/index.html", kMadeAgain);
  }
  if (shape == AfterStop::kRecreateFolderWithLink) {
    ASSERT_TRUE(platform::CreateSymlink("index.html", root + "/latest.html").ok());
    ASSERT_TRUE(platform::CreateFifo(root + "/pipe").ok());
  }
  Result r = bench.Restore(original);
  ASSERT_EQ(r.status, PullStatus::kRestored) << EncodeResult(r);
  ASSERT_FALSE(r.backup.empty());
  if (shape == AfterStop::kRecreateFolder) {
    bool kept = false;
    for (const auto& [path, bytes] : ReadTree(root + "/.artifact/backup")) kept = kept || bytes == kMadeAgain;
    EXPECT_TRUE(kept);
  } else {
    ASSERT_TRUE(r.backup.starts_with("../")) << EncodeResult(r);
    const std::string aside = root + "/" + r.backup;
    EXPECT_EQ(testing::ReadFile(shape == AfterStop::kRecreateAsFile ? aside : aside + "/index.html"), kMadeAgain);
    if (shape == AfterStop::kRecreateFolderWithLink) {
      EXPECT_TRUE(platform::IsReparsePoint(platform::Lstat(aside + "/latest.html").value()));
    }
  }
  EXPECT_EQ(bench.service.revision_count(std::string(testing::kSlug)), 3);
  bench.ExpectState(3);
  EXPECT_FALSE(bench.service.LeaseHeld(bench.WorkspaceID()));
  EXPECT_FALSE(Pending(bench).has_value());
}

// A damaged journal is set aside, owner-only, in the backup the answer names, the folder in its
// place; a pull then installs whichever revision the service holds.
void ExpectDamagedJournalSetAside(PullHarness& bench, const RestoreCommitRequest& original, std::size_t stop) {
  const std::string damaged =
      testing::DamageJournal(PendingJournalPath(bench), testing::kJournalDamages[stop % std::size(testing::kJournalDamages)]);
  Result r = bench.Restore(original);
  ASSERT_EQ(r.status, PullStatus::kPrepareRequired) << EncodeResult(r);
  EXPECT_EQ(r.next_action, NextAction::kPreparePull);
  ASSERT_TRUE(testing::Exists(bench.Root()));
  const std::string kept = bench.Root() + "/" + r.backup + "/" + std::string(kJournalFileName);
  EXPECT_EQ(testing::ReadFile(kept), damaged);
  EXPECT_EQ(platform::Lstat(kept)->mode, 0600u);
  EXPECT_FALSE(testing::Exists(ResolveControl(bench.Root())->path));
  Result pulled = bench.Pull(true, std::string(testing::kSlug));
  ASSERT_EQ(pulled.status, PullStatus::kPulled) << EncodeResult(pulled);
  const std::int64_t current = bench.service.revision_count(std::string(testing::kSlug));
  EXPECT_EQ(pulled.revision, current);
  bench.ExpectState(current);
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
    std::set<AfterStop> applicable = {AfterStop::kNone, AfterStop::kEdited};
    {
      PullHarness bench(dir.path());
      if (!testing::Exists(bench.Root())) {
        applicable.insert(AfterStop::kRecreateFolder);
        // Kept the same way however the restore stopped.
        if (!in_child) applicable.insert({AfterStop::kRecreateFolderWithLink, AfterStop::kRecreateAsFile});
      }
      if (testing::Exists(PendingJournalPath(bench))) applicable.insert(AfterStop::kDamageJournal);
    }
    testing::TempDir saved(testing::ManyPullsScratchBase());
    testing::CopyTree(dir.path(), saved.Join("bench"));
    for (AfterStop c : kAfterStops) {
      if (!applicable.contains(c)) continue;
      SCOPED_TRACE(where + ", " + NameOfAfterStop(c));
      if (c != AfterStop::kNone) {
        ASSERT_TRUE(platform::RemoveAll(dir.path()).ok());
        testing::CopyTree(saved.Join("bench"), dir.path());
      }
      PullHarness bench(dir.path());
      if (c == AfterStop::kRecreateFolder || c == AfterStop::kRecreateFolderWithLink || c == AfterStop::kRecreateAsFile) {
        ExpectRecreatedFolderKept(bench, original, c);
      } else if (c == AfterStop::kDamageJournal) {
        ExpectDamagedJournalSetAside(bench, original, stop);
      } else {
        ExpectWayForward(bench, original, c == AfterStop::kEdited);
      }
    }
  }
}

TEST(RestoreCrash, CleanFolderStoppedInProcess) { RunTable(false, false); }
TEST(RestoreCrash, DirtyFolderStoppedInProcess) { RunTable(true, false); }
TEST(RestoreCrash, CleanFolderKilledInAChild) { RunTable(false, true); }
TEST(RestoreCrash, DirtyFolderKilledInAChild) { RunTable(true, true); }

}  // namespace
}  // namespace localsync
