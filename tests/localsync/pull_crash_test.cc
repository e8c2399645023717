// The pull stopped at every step it takes (each journal phase, and every step inside one: the
// file writes of the journal and the state, the tree writes, the moves and the clean-up), in
// process through the engine's fault hook and as a child process killed with SIGKILL, for a new
// workspace, a clean bound one and a forced pull over local changes. Then a person changes the
// folder: nothing, an unprotected file edited, a protected file added, a protected folder removed,
// the folder made again while the exchange had it moved away (an editor saving into it), or the
// journal is damaged. The next Pull either finishes with every user file intact (a replaced one in
// the engine's backup) or refuses with the folder exactly as the person left it, and a forced pull
// after that refusal always gets through; a damaged journal is set aside with everything the
// control directory held, the folder back in place. No stop leaves the workspace folder missing.
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "child_process.h"
#include "localsync/folder_exchange.h"
#include "localsync/journal.h"
#include "localpublish/protected_path.h"
#include "platform/fs.h"
#include "platform/special_files.h"
#include "pull_harness.h"
#include "support/status.h"

namespace localsync {
namespace {

using testing::Content;
using testing::PullHarness;
using testing::ReadTree;
using testing::StopAt;
using testing::Tree;

enum class Scenario { kNewWorkspace, kPlain, kForced };
enum class Change {
  kNone,
  kEditUnprotected,
  kAddProtected,
  kRemoveProtected,
  kRecreateFolder,
  kDamageJournal,
  kDamageJournalLinkBackups,
  kRecreateFolderWithLink,
  kRecreateAsFile,
  kRecreateAsFileDamageJournal,
};

constexpr Change kChanges[] = {Change::kNone,
                               Change::kEditUnprotected,
                               Change::kAddProtected,
                               Change::kRemoveProtected,
                               Change::kRecreateFolder,
                               Change::kDamageJournal,
                               Change::kDamageJournalLinkBackups,
                               Change::kRecreateFolderWithLink,
                               Change::kRecreateAsFile,
                               Change::kRecreateAsFileDamageJournal};

constexpr std::string_view kRecreated = "<p>saved by the editor while the folder was away</p>";

const char* NameOf(Scenario s) {
  switch (s) {
    case Scenario::kNewWorkspace: return "new";
    case Scenario::kPlain: return "plain";
    case Scenario::kForced: return "forced";
  }
  return "";
}

const char* NameOf(Change c) {
  switch (c) {
    case Change::kNone: return "unchanged";
    case Change::kEditUnprotected: return "edited";
    case Change::kAddProtected: return "protected added";
    case Change::kRemoveProtected: return "protected removed";
    case Change::kRecreateFolder: return "folder made again";
    case Change::kDamageJournal: return "journal damaged";
    case Change::kDamageJournalLinkBackups: return "journal damaged, backups linked out of the folder";
    case Change::kRecreateFolderWithLink: return "folder made again with a link and a fifo";
    case Change::kRecreateAsFile: return "file made in the folder's place";
    case Change::kRecreateAsFileDamageJournal: return "file made in the folder's place, journal damaged";
  }
  return "";
}

std::string ControlPath(PullHarness& bench) { return ResolveControl(bench.Root())->path; }
std::string JournalPath(PullHarness& bench) { return ControlPath(bench) + "/" + std::string(kJournalFileName); }
std::string Outside(PullHarness& bench) { return bench.directory() + "/outside"; }

// The changes whose handling is the same whichever way the pull stopped, tried only after an
// in-process stop.
bool InProcessOnly(Change c) {
  return c == Change::kDamageJournalLinkBackups || c == Change::kRecreateFolderWithLink ||
         c == Change::kRecreateAsFile || c == Change::kRecreateAsFileDamageJournal;
}

// Whether the folder is there for a person to change: not while the exchange holds its name with a
// placeholder (folder_exchange.h), which nobody but the system's administrator can write into.
bool FolderThere(PullHarness& bench) { return testing::Exists(bench.Root()) && !IsPlaceholder(bench.Root()); }

// Whether the change can be made in the state the stop left: a folder can be made again only
// while the exchange has it moved away (a placeholder holding its name the person removes first),
// and only a journal that is there can be damaged.
bool Applies(PullHarness& bench, Change c) {
  if (c == Change::kRecreateFolder || c == Change::kRecreateFolderWithLink || c == Change::kRecreateAsFile) {
    return !FolderThere(bench);
  }
  if (c == Change::kRecreateAsFileDamageJournal) {
    return !FolderThere(bench) && testing::Exists(JournalPath(bench));
  }
  if (c == Change::kDamageJournal) return testing::Exists(JournalPath(bench));
  // Setting the journal aside would then move the previous tree into the folder's backups.
  if (c == Change::kDamageJournalLinkBackups) {
    return testing::Exists(JournalPath(bench)) && FolderThere(bench) &&
           !testing::Exists(bench.Root() + "/.artifact/backup") &&
           testing::Exists(ControlPath(bench) + "/" + std::string(kOldRootName));
  }
  return true;
}

// Every workspace holds protected entries beside its content, so each can lose one.
void Prepare(PullHarness& bench, Scenario s) {
  if (s == Scenario::kNewWorkspace) {
    testing::WriteFile(bench.Root() + "/.git/config", "[core]");
    testing::WriteFile(bench.Root() + "/node_modules/m/index.js", "module");
    return;
  }
  bench.BindAtRevision1();
  if (s == Scenario::kForced) {
    testing::Overwrite(bench.Root() + "/index.html", "<p>mine</p>");
    testing::WriteFile(bench.Root() + "/notes.txt", "draft");
  }
}

// Whether a regular file below `dir` (links not followed) holds exactly `bytes`.
bool HoldsFile(const std::string& dir, std::string_view bytes) {
  auto entries = platform::ReadDir(dir);
  if (!entries.ok()) return false;
  for (const platform::DirEntry& entry : *entries) {
    const std::string path = dir + "/" + entry.name;
    if (entry.type == platform::FileType::kDirectory && HoldsFile(path, bytes)) return true;
    if (entry.type == platform::FileType::kRegular && testing::ReadFile(path) == bytes) return true;
  }
  return false;
}

Result RunPull(PullHarness& bench, Scenario s, bool force, FaultHook fault = nullptr) {
  return bench.Pull(force, s == Scenario::kNewWorkspace ? std::string(testing::kSlug) : "", std::move(fault));
}

// The engine's own checkpoints, where an in-process stop answers server_unavailable.
bool EngineCheckpoint(std::string_view step) {
  static const std::set<std::string, std::less<>> kNames = {
      "workspace_registering", "workspace_registered", "pull_beginning", "pull_begun", "staging_downloaded",
      "staging_ready", "before_old_root_move", "after_old_root_move", "before_preserve", "after_preserve",
      "before_root_install", "after_root_install", "complete_requested", "remote_completed", "state_written",
      "backup_installed"};
  return kNames.contains(step);
}

// The stop points a whole pull of the scenario passes, in order.
std::vector<std::string> StopPoints(Scenario s) {
  testing::TempDir dir(testing::ManyPullsScratchBase());
  PullHarness bench(dir.path());
  Prepare(bench, s);
  std::vector<std::string> names;
  EXPECT_EQ(RunPull(bench, s, s == Scenario::kForced, testing::RecordStops(names)).status, PullStatus::kPulled);
  return names;
}

// What a person does to the folder after the stop, when there is a folder to change; the
// journal's damage is one of the three kinds, by the stop it is made at.
void ChangeFolder(PullHarness& bench, Change c, std::size_t stop) {
  const std::string root = bench.Root();
  if (c == Change::kRecreateFolder || c == Change::kRecreateFolderWithLink || c == Change::kRecreateAsFile ||
      c == Change::kRecreateAsFileDamageJournal) {
    ASSERT_OK(RemovePlaceholder(root));
  }
  if (c == Change::kRecreateFolder) {
    testing::WriteFile(root + "/index.html", kRecreated);
    return;
  }
  if (c == Change::kRecreateFolderWithLink) {
    testing::WriteFile(root + "/index.html", kRecreated);
    ASSERT_TRUE(platform::CreateSymlink("index.html", root + "/latest.html").ok());
    ASSERT_TRUE(platform::CreateFifo(root + "/pipe").ok());
    return;
  }
  if (c == Change::kRecreateAsFile || c == Change::kRecreateAsFileDamageJournal) {
    testing::WriteFile(root, kRecreated);
    if (c == Change::kRecreateAsFile) return;
  }
  if (c == Change::kDamageJournal || c == Change::kDamageJournalLinkBackups ||
      c == Change::kRecreateAsFileDamageJournal) {
    testing::DamageJournal(JournalPath(bench), testing::kJournalDamages[stop % std::size(testing::kJournalDamages)]);
  }
  if (c == Change::kDamageJournalLinkBackups) {
    testing::MakeDir(Outside(bench));
    ASSERT_TRUE(platform::MkdirAll(root + "/.artifact", 0700).ok());
    ASSERT_TRUE(platform::CreateSymlink(Outside(bench), root + "/.artifact/backup").ok());
  }
  if (c == Change::kDamageJournal || c == Change::kDamageJournalLinkBackups ||
      c == Change::kRecreateAsFileDamageJournal) {
    return;
  }
  if (!FolderThere(bench)) return;
  switch (c) {
    case Change::kNone:
      break;
    case Change::kEditUnprotected:
      if (testing::Exists(root + "/index.html")) {
        ASSERT_TRUE(platform::Remove(root + "/index.html").ok());
      }
      testing::WriteFile(root + "/index.html", "<p>typed after the stop</p>");
      break;
    case Change::kAddProtected:
      testing::WriteFile(root + "/.env.local", "TOKEN=local");
      break;
    case Change::kRemoveProtected:
      ASSERT_TRUE(platform::RemoveAll(root + "/node_modules").ok());
      break;
    case Change::kRecreateFolder:
    case Change::kDamageJournal:
    case Change::kDamageJournalLinkBackups:
    case Change::kRecreateFolderWithLink:
    case Change::kRecreateAsFile:
    case Change::kRecreateAsFileDamageJournal:
      break;
  }
}

// After a finished pull: the new revision is installed, except where the person's own content
// stands; every file the person had is still there, or in the pull's backup, or was the synced
// revision's own content that the new revision replaced; nothing of the operation is left.
// The files of a tree of the control directory, when it is there.
Tree HiddenTree(PullHarness& bench, std::string_view name) {
  const std::string path = ControlPath(bench) + "/" + std::string(name);
  return testing::Exists(path) ? ReadTree(path) : Tree();
}

// After a finished pull: the new revision is installed, except where the person's own content
// stands; every file the person had (in the folder, or hidden in the control directory at the
// stop) is still there, or in a backup, or was the synced revision's own content that the new
// revision replaced; nothing of the operation is left.
void ExpectFinishedKeepingUserFiles(PullHarness& bench, const Result& r, const std::vector<Tree>& had, Scenario s,
                                    const std::set<std::string>& orphans) {
  ASSERT_EQ(r.status, PullStatus::kPulled) << EncodeResult(r);
  EXPECT_EQ(r.revision, 2);
  const Tree after = ReadTree(bench.Root());
  // What the backups in the folder hold, by the path each file had in the workspace; a tree kept
  // from the control directory holds them one level further down.
  std::set<std::pair<std::string, std::string>> backed_up;
  constexpr std::string_view kBackups = ".artifact/backup/";
  for (const auto& [path, bytes] : after) {
    if (!path.starts_with(kBackups)) continue;
    std::size_t slash = path.find('/', kBackups.size());
    if (slash == std::string::npos) continue;
    std::string inside = path.substr(slash + 1);
    backed_up.emplace(inside, bytes);
    if (inside.starts_with(std::string(kOldRootName) + "/")) backed_up.emplace(inside.substr(kOldRootName.size() + 1), bytes);
  }
  const Tree synced = s == Scenario::kNewWorkspace ? Tree() : PullHarness::Revision1();
  const Tree revision = PullHarness::Revision2();
  for (const Tree& tree : had) {
    for (const auto& [path, bytes] : tree) {
      // The workspace's own state is rewritten by the pull; its backups are user files.
      if (path.starts_with(".artifact/") && !path.starts_with(".artifact/backup/")) continue;
      auto kept = after.find(path);
      auto from_service = synced.find(path);
      bool safe = (kept != after.end() && kept->second == bytes) || backed_up.contains({path, bytes}) ||
                  (from_service != synced.end() && from_service->second == bytes);
      EXPECT_TRUE(safe) << "lost " << path;
    }
  }
  for (const auto& [path, bytes] : Content(bench.Root())) {
    if (localpublish::IsProtectedPath(path, false)) continue;
    auto in_revision = revision.find(path);
    bool in_folder = false;
    for (const Tree& tree : had) {
      auto found = tree.find(path);
      in_folder = in_folder || (found != tree.end() && found->second == bytes);
    }
    EXPECT_TRUE((in_revision != revision.end() && in_revision->second == bytes) || in_folder)
        << "unexpected " << path;
  }
  for (const auto& [path, bytes] : revision) EXPECT_TRUE(after.contains(path)) << "missing " << path;
  bench.ExpectState(2);
  for (const std::string& name : testing::List(bench.directory())) {
    EXPECT_FALSE(name.starts_with(kControlPrefix)) << name;
  }
  // A killed operation's secret outlives it until it expires; nothing else is left.
  for (const auto& secret : bench.Secrets()) EXPECT_TRUE(orphans.contains(secret.operation_id));
}

std::set<std::string> SecretIDs(PullHarness& bench) {
  std::set<std::string> ids;
  for (const auto& secret : bench.Secrets()) ids.insert(secret.operation_id);
  return ids;
}

// The next Pull after the stop and the change, and a forced pull after a refusal. A damaged journal
// is set aside: that call names the backup holding it, owner-only, with what the control directory
// held, and the folder is back; the pull after it starts afresh.
void ExpectWayForward(PullHarness& bench, Scenario s, Change c) {
  if (c == Change::kDamageJournalLinkBackups) {
    // Nothing goes through the link: the folder, the control directory and the link's target
    // stay as they were. Once the person replaces the link, the journal is set aside as any.
    const std::string link = bench.Root() + "/.artifact/backup";
    // A journal write's leftovers are cleared whatever happens next.
    auto hidden_now = [&] {
      Tree tree = ReadTree(ControlPath(bench));
      std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with("."); });
      return tree;
    };
    const Tree hidden = hidden_now();
    Result refused = RunPull(bench, s, s == Scenario::kForced);
    EXPECT_EQ(refused.status, PullStatus::kRecoveryRequired) << EncodeResult(refused);
    EXPECT_EQ(ReadTree(Outside(bench)), Tree());
    ASSERT_TRUE(testing::Exists(ControlPath(bench)));
    EXPECT_EQ(hidden_now(), hidden);
    ASSERT_TRUE(platform::IsReparsePoint(platform::Lstat(link).value()));
    ASSERT_TRUE(platform::Remove(link).ok());
    if (testing::List(bench.Root() + "/.artifact").empty()) {
      ASSERT_TRUE(platform::RemoveDir(bench.Root() + "/.artifact").ok());
    }
    ExpectWayForward(bench, s, Change::kDamageJournal);
    return;
  }
  if (c == Change::kRecreateFolderWithLink || c == Change::kRecreateAsFile || c == Change::kRecreateAsFileDamageJournal) {
    // What no backup can hold is kept whole beside the folder, under the name the answer gives,
    // and the operation ends as with any folder made again, or any damaged journal.
    const std::vector<Tree> everything = {HiddenTree(bench, kOldRootName)};
    const std::set<std::string> orphans = SecretIDs(bench);
    Result next = RunPull(bench, s, s == Scenario::kForced);
    ASSERT_TRUE(next.backup.starts_with("../")) << EncodeResult(next);
    const std::string aside = bench.Root() + "/" + next.backup;
    if (c == Change::kRecreateFolderWithLink) {
      EXPECT_EQ(testing::ReadFile(aside + "/index.html"), kRecreated);
      EXPECT_TRUE(platform::IsReparsePoint(platform::Lstat(aside + "/latest.html").value()));
      EXPECT_TRUE(testing::Exists(aside + "/pipe"));
    } else {
      EXPECT_EQ(testing::ReadFile(aside), kRecreated);
    }
    if (c == Change::kRecreateAsFileDamageJournal) {
      EXPECT_EQ(next.status, PullStatus::kRevisionConflict) << EncodeResult(next);
      // The damaged journal went into a backup in the folder, named beside what went aside.
      ASSERT_EQ(next.backups.size(), 2u) << EncodeResult(next);
      EXPECT_EQ(next.backups[0], next.backup);
      EXPECT_TRUE(testing::Exists(bench.Root() + "/" + next.backups[1] + "/" + std::string(kJournalFileName)));
      EXPECT_FALSE(testing::Exists(ControlPath(bench)));
      next = bench.Pull(true, std::string(testing::kSlug));
    }
    ExpectFinishedKeepingUserFiles(bench, next, everything, s, orphans);
    return;
  }
  const bool root_there = testing::Exists(bench.Root());
  const Tree had = root_there ? ReadTree(bench.Root()) : Tree();
  // A forced pull's staged backup is a copy of the folder; the old tree is the folder itself.
  const std::vector<Tree> everything = {had, HiddenTree(bench, kOldRootName)};
  const std::string damaged = c == Change::kDamageJournal ? testing::ReadFile(JournalPath(bench)) : "";
  const std::set<std::string> orphans = SecretIDs(bench);
  Result next = RunPull(bench, s, s == Scenario::kForced);
  ASSERT_TRUE(testing::Exists(bench.Root())) << "workspace folder missing after " << EncodeResult(next);
  if (c == Change::kDamageJournal) {
    ASSERT_EQ(next.status, PullStatus::kRevisionConflict) << EncodeResult(next);
    EXPECT_EQ(next.next_action, NextAction::kRetryPull);
    ASSERT_TRUE(next.backup.starts_with(".artifact/backup/")) << EncodeResult(next);
    const std::string kept = bench.Root() + "/" + next.backup + "/" + std::string(kJournalFileName);
    EXPECT_EQ(testing::ReadFile(kept), damaged);
    EXPECT_EQ(platform::Lstat(kept)->mode, 0600u);
    EXPECT_FALSE(testing::Exists(ControlPath(bench)));
    // Nothing tells what the operation had reached: the folder may hold either revision now,
    // with or without its state, so the person names the artifact and confirms the overwrite.
    ExpectFinishedKeepingUserFiles(bench, bench.Pull(true, std::string(testing::kSlug)), everything, s, orphans);
    return;
  }
  if (next.status == PullStatus::kPulled) {
    ExpectFinishedKeepingUserFiles(bench, next, everything, s, orphans);
    if (c == Change::kRecreateFolder) {
      // Kept where the answer says: beside the pull's own backup, or as the only one.
      if (s == Scenario::kForced) {
        EXPECT_EQ(next.backup, ".artifact/backup");
      } else {
        EXPECT_EQ(testing::ReadFile(bench.Root() + "/" + next.backup + "/index.html"), kRecreated);
      }
    }
    return;
  }
  ASSERT_TRUE(root_there) << "a folder missing at the stop must be put back: " << EncodeResult(next);
  EXPECT_EQ(ReadTree(bench.Root()), had) << "refused with " << EncodeResult(next);
  ExpectFinishedKeepingUserFiles(bench, RunPull(bench, s, true), everything, s, SecretIDs(bench));
}

std::string SlugOf(Scenario s) { return s == Scenario::kNewWorkspace ? std::string(testing::kSlug) : ""; }

// Stops a pull of the scenario at each stop point in turn, in process or by killing a child at
// it, and from the one state each stop leaves tries every change a person may make.
void RunTable(Scenario s, bool in_child) {
  const std::vector<std::string> stops = StopPoints(s);
  ASSERT_GE(stops.size(), 20u);
  std::optional<testing::CrashChildren> children;
  if (in_child) children.emplace();
  for (std::size_t stop = 0; stop < stops.size(); ++stop) {
    const std::string where = std::string(NameOf(s)) + (in_child ? " killed at #" : " stopped at #") +
                              std::to_string(stop) + " " + stops[stop];
    testing::TempDir dir(testing::ManyPullsScratchBase());
    {
      PullHarness bench(dir.path());
      Prepare(bench, s);
      bench.service.Save(bench.ServiceFile());
    }
    if (in_child) {
      ASSERT_TRUE(children->KillAt(dir.path(), stop, s == Scenario::kForced, SlugOf(s))) << where;
    } else {
      PullHarness bench(dir.path());
      Result stopped = RunPull(bench, s, s == Scenario::kForced, StopAt(stop));
      if (EngineCheckpoint(stops[stop])) {
        EXPECT_EQ(stopped.status, PullStatus::kServerUnavailable) << where;
        EXPECT_EQ(stopped.next_action, NextAction::kRetryRecovery) << where;
      }
      bench.service.Save(bench.ServiceFile());
    }
    std::set<Change> applicable;
    {
      PullHarness bench(dir.path());
      for (Change c : kChanges) {
        if (Applies(bench, c) && !(in_child && InProcessOnly(c))) applicable.insert(c);
      }
    }
    testing::TempDir saved(testing::ManyPullsScratchBase());
    testing::CopyTree(dir.path(), saved.Join("bench"));
    for (Change c : kChanges) {
      if (!applicable.contains(c)) continue;
      SCOPED_TRACE(where + ", " + NameOf(c));
      if (c != kChanges[0]) {
        ASSERT_TRUE(platform::RemoveAll(dir.path()).ok());
        testing::CopyTree(saved.Join("bench"), dir.path());
      }
      PullHarness bench(dir.path());
      ChangeFolder(bench, c, stop);
      ExpectWayForward(bench, s, c);
    }
  }
}

void StoppedInProcess(Scenario s) { RunTable(s, false); }
void KilledInAChild(Scenario s) { RunTable(s, true); }

TEST(PullCrash, NewWorkspaceStoppedInProcess) { StoppedInProcess(Scenario::kNewWorkspace); }
TEST(PullCrash, BoundWorkspaceStoppedInProcess) { StoppedInProcess(Scenario::kPlain); }
TEST(PullCrash, ForcedPullStoppedInProcess) { StoppedInProcess(Scenario::kForced); }
TEST(PullCrash, NewWorkspaceKilledInAChild) { KilledInAChild(Scenario::kNewWorkspace); }
TEST(PullCrash, BoundWorkspaceKilledInAChild) { KilledInAChild(Scenario::kPlain); }
TEST(PullCrash, ForcedPullKilledInAChild) { KilledInAChild(Scenario::kForced); }

// A call that kept the folder made again and then stopped journals nothing of it: the call that
// finishes the pull still names what was kept, beside the pull's own backup or alone, and names
// every place when there is more than one (what went aside beside the folder, what went among
// its backups, the pull's own backup of the replaced files), so that each file the person had is
// found from the answer.
TEST(PullCrash, WhatAStoppedCallKeptIsNamedByTheCallThatFinishes) {
  auto stop_at = [](std::string_view at) {
    return [at](std::string_view step) { return step == at ? base::Status(base::Error::New("stop")) : base::Ok(); };
  };
  constexpr std::string_view kRecreatedAgain = "<p>saved again after the stopped call kept the first</p>";
  struct Case {
    Scenario scenario;
    bool with_link;
    bool made_again_twice;  // made again once more after the stopped call kept it
  } cases[] = {{Scenario::kPlain, false, false}, {Scenario::kForced, false, false}, {Scenario::kPlain, true, false},
               {Scenario::kForced, true, false}, {Scenario::kForced, true, true},   {Scenario::kPlain, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(NameOf(c.scenario)) + (c.with_link ? ", with a link" : "") +
                 (c.made_again_twice ? ", made again twice" : ""));
    testing::TempDir dir(testing::ManyPullsScratchBase());
    PullHarness bench(dir.path());
    Prepare(bench, c.scenario);
    const bool force = c.scenario == Scenario::kForced;
    ASSERT_EQ(RunPull(bench, c.scenario, force, stop_at("after_old_root_move")).status, PullStatus::kServerUnavailable);
    // The person removes what holds the folder's name (folder_exchange.h), and makes it again.
    ASSERT_OK(RemovePlaceholder(bench.Root()));
    testing::WriteFile(bench.Root() + "/index.html", kRecreated);
    if (c.with_link) {
      ASSERT_TRUE(platform::CreateSymlink("index.html", bench.Root() + "/latest.html").ok());
    }
    ASSERT_EQ(RunPull(bench, c.scenario, force, stop_at("folder_kept")).status, PullStatus::kServerUnavailable);
    ASSERT_FALSE(testing::Exists(bench.Root()));
    if (c.made_again_twice) {
      bench.clock.Advance(std::chrono::seconds(5));
      testing::WriteFile(bench.Root() + "/index.html", kRecreatedAgain);
    }

    Result r = RunPull(bench, c.scenario, force);
    ASSERT_EQ(r.status, PullStatus::kPulled) << EncodeResult(r);
    const std::vector<std::string> places = r.backups.empty() ? std::vector<std::string>{r.backup} : r.backups;
    auto named = [&](std::string_view bytes) {
      for (const std::string& place : places) {
        if (HoldsFile(bench.Root() + "/" + place, bytes)) return true;
      }
      return false;
    };
    EXPECT_TRUE(named(kRecreated)) << EncodeResult(r);
    if (c.made_again_twice) {
      EXPECT_TRUE(named(kRecreatedAgain)) << EncodeResult(r);
    }
    if (force) {
      EXPECT_TRUE(named("<p>mine</p>")) << EncodeResult(r);
      EXPECT_TRUE(named("draft")) << EncodeResult(r);
    }
    EXPECT_EQ(std::set<std::string>(places.begin(), places.end()).size(), places.size()) << EncodeResult(r);
    if (c.with_link) {
      ASSERT_TRUE(r.backup.starts_with("../")) << EncodeResult(r);
      EXPECT_EQ(testing::ReadFile(bench.Root() + "/" + r.backup + "/index.html"), kRecreated);
    } else if (force || c.made_again_twice) {
      EXPECT_EQ(r.backup, ".artifact/backup");
    } else {
      EXPECT_EQ(testing::ReadFile(bench.Root() + "/" + r.backup + "/index.html"), kRecreated);
    }
    bench.ExpectState(2);
  }
}

// After the pull's transaction expired, the next call cancels it while the root is untouched,
// rolls the exchange back when the service refuses to complete, and finishes once it completed;
// whichever it does, the folder is whole and a later pull gets through.
TEST(PullCrash, StoppedAndExpired) {
  for (Scenario s : {Scenario::kNewWorkspace, Scenario::kPlain, Scenario::kForced}) {
    const std::vector<std::string> stops = StopPoints(s);
    for (std::size_t stop = 0; stop < stops.size(); ++stop) {
      SCOPED_TRACE(std::string(NameOf(s)) + " expired after #" + std::to_string(stop) + " " + stops[stop]);
      testing::TempDir dir(testing::ManyPullsScratchBase());
      PullHarness bench(dir.path());
      Prepare(bench, s);
      const Tree before = ReadTree(bench.Root());
      RunPull(bench, s, s == Scenario::kForced, StopAt(stop));
      bench.clock.Advance(std::chrono::hours(1));
      Result next = RunPull(bench, s, s == Scenario::kForced);
      ASSERT_TRUE(testing::Exists(bench.Root()));
      if (next.status == PullStatus::kRevisionConflict) {
        EXPECT_EQ(next.next_action, NextAction::kRetryPull);
        EXPECT_EQ(ReadTree(bench.Root()), before);
        next = RunPull(bench, s, s == Scenario::kForced);
      }
      ExpectFinishedKeepingUserFiles(bench, next, {before}, s, {});
    }
  }
}

}  // namespace
}  // namespace localsync
