// The pull engine end to end against the in-memory service: the three ways into a workspace
// (empty, clean and bound, dirty with force), the refusals that must write nothing, and the
// service's refusals, uncertain outcomes and bad bytes at each step.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "apiclient/errors.h"
#include "child_process.h"
#include "localsync/control.h"
#include "localsync/journal.h"
#include "localsync/state.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "platform/process.h"
#include "pull_harness.h"
#include "support/pattern.h"

namespace localsync {
namespace {

using testing::PullHarness;
using testing::ReadTree;
using testing::Tree;
using testing::Content;
using testing::Overwrite;
using testing::WithProtected;

class PullEngine : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  PullHarness bench_{dir_.path()};

  Control ControlOf() { return *ResolveControl(bench_.Root()); }
  JournalPhase PendingPhase() {
    auto journal = LoadJournal(ControlOf());
    EXPECT_TRUE(journal.ok());
    return journal.ok() ? journal->phase : JournalPhase::kWorkspaceRegistering;
  }
  void ExpectPulled(const Result& r, bool with_backup = false) {
    EXPECT_EQ(r.status, PullStatus::kPulled) << EncodeResult(r);
    EXPECT_EQ(r.next_action, NextAction::kDone);
    EXPECT_EQ(r.revision, 2);
    EXPECT_EQ(r.manifest_hash, bench_.service.ManifestOf(std::string(testing::kSlug), 2).hash());
    EXPECT_EQ(r.file_count, 3);
    EXPECT_EQ(r.total_bytes, 19);
    EXPECT_EQ(!r.backup.empty(), with_backup);
    bench_.ExpectState(2);
    bench_.ExpectNoLeftovers();
  }
};

TEST_F(PullEngine, EmptyFolderReceivesTheLatestRevision) {
  testing::MakeDir(bench_.Root());
  Result r = bench_.Pull(false);
  ExpectPulled(r);
  EXPECT_EQ(Content(bench_.Root()), PullHarness::Revision2());
  EXPECT_EQ(testing::List(bench_.Root() + "/.artifact"), (std::vector<std::string>{"baseline.json", "state.json"}));
  EXPECT_EQ(EncodeResult(r),
            R"({"schema_version":"morvane.pull-result/v1","status":"pulled","artifact_slug":"a_AAAAAAAAAAAAAAAA",)"
            R"("revision":2,"manifest_hash":")" + r.manifest_hash +
                R"(","file_count":3,"total_bytes":19,"next_action":"done"})");
}

TEST_F(PullEngine, CleanBoundWorkspaceMovesToTheNewRevisionAndKeepsProtectedEntries) {
  bench_.BindAtRevision1();
  std::size_t workspaces = bench_.service.workspace_count();
  ExpectPulled(bench_.Pull(false, ""));
  EXPECT_EQ(Content(bench_.Root()), WithProtected(PullHarness::Revision2()));
  EXPECT_EQ(bench_.service.workspace_count(), workspaces);
}

// The pulled folder stays the person's: it keeps the mode they gave it, what the pull writes into
// it gets the modes their own new files and folders would, and the program's files stay private.
TEST(PullEngineModes, TheFolderKeepsItsModeAndNewEntriesFollowTheCreationMask) {
  if (platform::NativePolicy().flavor() != platform::PathFlavor::kPosix) {
    GTEST_SKIP() << "no permission bits nor creation mask here: entries take what their folder hands down";
  }
  struct Row {
    mode_t mask;
    platform::Mode root;
    platform::Mode file;
    platform::Mode directory;
  };
  for (const Row& row : {Row{022, 0755, 0644, 0755}, Row{027, 0755, 0640, 0750}, Row{077, 0750, 0600, 0700}}) {
    SCOPED_TRACE(row.mask);
    testing::TempDir dir;
    PullHarness bench(dir.path());
    bench.BindAtRevision1();
    ASSERT_TRUE(platform::Chmod(bench.Root(), row.root).ok());
    mode_t old_umask = ::umask(row.mask);
    Result r = bench.Pull(false, "");
    ::umask(old_umask);
    ASSERT_EQ(r.status, PullStatus::kPulled) << EncodeResult(r);
    auto mode = [&](std::string_view path) { return platform::Lstat(bench.Root() + std::string(path))->mode; };
    EXPECT_EQ(mode(""), row.root);
    EXPECT_EQ(mode("/index.html"), row.file);
    EXPECT_EQ(mode("/new.txt"), row.file);
    EXPECT_EQ(mode("/css"), row.directory);
    EXPECT_EQ(mode("/css/site.css"), row.file);
    EXPECT_EQ(mode("/.artifact"), 0700u);
    EXPECT_EQ(mode("/.artifact/state.json"), 0600u);
  }
}

TEST_F(PullEngine, ForcedPullOverLocalChangesInstallsABackupOfThem) {
  bench_.BindAtRevision1();
  Overwrite(bench_.Root() + "/index.html", "<p>mine</p>");
  testing::WriteFile(bench_.Root() + "/notes.txt", "draft");
  Tree dirty = Content(bench_.Root());
  Result r = bench_.Pull(true, "");
  ExpectPulled(r, true);
  EXPECT_TRUE(support::MatchesPattern(r.backup, R"(^\.artifact/backup/20260813T100000\.000000000Z-[A-Za-z0-9_-]{8}$)"));
  EXPECT_EQ(Content(bench_.Root()), WithProtected(PullHarness::Revision2()));
  std::erase_if(dirty, [](const auto& e) { return e.first.starts_with(".git/") || e.first.starts_with("node_modules/"); });
  EXPECT_EQ(ReadTree(bench_.Root() + "/" + r.backup), dirty);

  // A second forced pull keeps the first backup and adds its own beside it.
  Overwrite(bench_.Root() + "/new.txt", "edited again");
  bench_.clock.Advance(std::chrono::seconds(1));
  Result again = bench_.Pull(true, "");
  EXPECT_EQ(again.status, PullStatus::kPulled) << EncodeResult(again);
  EXPECT_EQ(testing::List(bench_.Root() + "/.artifact/backup").size(), 2u);
  EXPECT_EQ(ReadTree(bench_.Root() + "/" + r.backup), dirty);
  EXPECT_EQ(testing::ReadFile(bench_.Root() + "/" + again.backup + "/new.txt"), "edited again");
  bench_.ExpectNoLeftovers();
}

TEST_F(PullEngine, DirtyFolderWithoutForceIsRefusedAndNothingIsWritten) {
  struct Case {
    const char* name;
    bool bound;
  };
  for (const Case& c : {Case{"bound and edited", true}, Case{"unbound with files", false}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    PullHarness bench(dir.path());
    if (c.bound) bench.BindAtRevision1();
    if (c.bound) {
      Overwrite(bench.Root() + "/index.html", "<p>mine</p>");
    } else {
      testing::WriteFile(bench.Root() + "/index.html", "<p>mine</p>");
    }
    Tree before = ReadTree(bench.Root());
    std::size_t calls = bench.service.calls().size();
    Result r = bench.Pull(false, c.bound ? "" : std::string(testing::kSlug));
    EXPECT_EQ(r.status, PullStatus::kForceRequired);
    EXPECT_EQ(r.next_action, NextAction::kConfirmForcePull);
    EXPECT_EQ(EncodeResult(r),
              R"({"schema_version":"morvane.pull-result/v1","status":"force_required","next_action":"confirm_force_pull"})");
    EXPECT_EQ(ReadTree(bench.Root()), before);
    bench.ExpectNoLeftovers();
    // Only reads reached the service.
    for (std::size_t i = calls; i < bench.service.calls().size(); ++i) {
      const std::string& call = bench.service.calls()[i];
      EXPECT_TRUE(call == "GetWorkspace" || call == "GetArtifact") << call;
    }
    // With force the same folder is pulled, its edits kept in a backup.
    EXPECT_EQ(bench.Pull(true, c.bound ? "" : std::string(testing::kSlug)).status, PullStatus::kPulled);
  }
}

TEST_F(PullEngine, TargetChecksBeforeAnythingIsWritten) {
  testing::MakeDir(bench_.Root());
  EXPECT_EQ(bench_.Pull(false, "").status, PullStatus::kTargetRequired);
  EXPECT_EQ(bench_.Pull(false, "not-a-slug").status, PullStatus::kTargetUnavailable);
  EXPECT_EQ(bench_.MakeEngine()->Pull(base::Context::Background(), {"", "", false, std::nullopt}).status,
            PullStatus::kWorkspaceControlUnavailable);
  const std::string volume = platform::NativePolicy().VolumeRoot(bench_.Root());
  EXPECT_EQ(bench_.MakeEngine()->Pull(base::Context::Background(), {volume, "", false, std::nullopt}).status,
            PullStatus::kWorkspaceControlUnavailable);
  bench_.ExpectNoLeftovers();
  EXPECT_EQ(bench_.service.workspace_count(), 0u);
}

// What one injected service fault does to the pull of a clean bound workspace, and what the next
// call then achieves.
struct FaultCase {
  const char* name;
  const char* operation;
  base::Error error;
  bool after_effect;
  PullStatus first;
  NextAction first_action;
  bool journal_stays;  // the next call recovers and finishes the pull
};

TEST_F(PullEngine, ServiceFaultsEndAsThePhaseTablesSay) {
  const base::Error uncertain(apiclient::kRequestFailed);
  const FaultCase cases[] = {
      {"begin refused", "BeginPull", testing::APIRefusal(404, "not_found"), false, PullStatus::kTargetUnavailable,
       NextAction::kChooseArtifact, false},
      {"begin lost", "BeginPull", uncertain, true, PullStatus::kServerUnavailable, NextAction::kRetryRecovery, true},
      {"begin busy", "BeginPull", testing::APIRefusal(503, "unavailable"), false, PullStatus::kServerUnavailable,
       NextAction::kRetryRecovery, true},
      {"manifest refused", "GetPullManifest", testing::APIRefusal(401, "unauthenticated"), false,
       PullStatus::kAuthenticationRequired, NextAction::kBeginLogin, false},
      {"download broke off", "DownloadPullBlob", uncertain, false, PullStatus::kServerUnavailable,
       NextAction::kRetryRecovery, true},
      {"download refused", "DownloadPullBlob", testing::APIRefusal(409, "revision_conflict"), false,
       PullStatus::kRevisionConflict, NextAction::kRetryPull, false},
      {"completion refused", "CompletePull", testing::APIRefusal(409, "revision_conflict"), false,
       PullStatus::kRevisionConflict, NextAction::kRetryPull, false},
      {"completion lost", "CompletePull", uncertain, true, PullStatus::kServerUnavailable, NextAction::kRetryRecovery,
       true},
      {"quota", "BeginPull", testing::APIRefusal(413, "quota_exceeded"), false, PullStatus::kQuotaExceeded,
       NextAction::kReduceWorkspaceSize, true},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    PullHarness bench(dir.path());
    bench.BindAtRevision1();
    Tree before = ReadTree(bench.Root());
    bench.service.FailNext(c.operation, c.error, c.after_effect);
    Result r = bench.Pull(false, "");
    EXPECT_EQ(r.status, c.first) << EncodeResult(r);
    EXPECT_EQ(r.next_action, c.first_action);
    if (!c.journal_stays) {
      EXPECT_EQ(ReadTree(bench.Root()), before);
      bench.ExpectNoLeftovers();
      continue;
    }
    Result next = bench.Pull(false, "");
    EXPECT_EQ(next.status, PullStatus::kPulled) << EncodeResult(next);
    EXPECT_EQ(Content(bench.Root()), WithProtected(PullHarness::Revision2()));
    bench.ExpectState(2);
    bench.ExpectNoLeftovers();
  }
}

// A completion applied with its answer lost, then refused when sent again: the refusal says
// nothing of the first, and the workspace the service synced to the revision shows it was made.
// The pull finishes instead of rolling the folder back to pull and complete once more.
TEST(PullCompletion, ARefusedResendOfAnAppliedCompletionFinishesThePull) {
  const base::Error uncertain(apiclient::kRequestFailed);
  for (const base::Error& refusal : {testing::APIRefusal(404, "not_found"), testing::APIRefusal(409, "revision_conflict"),
                                     testing::APIRefusal(401, "unauthenticated")}) {
    SCOPED_TRACE(refusal.message());
    testing::TempDir dir;
    PullHarness bench(dir.path());
    bench.BindAtRevision1();
    bench.service.FailNext("CompletePull", uncertain, /*after_effect=*/true);
    Result first = bench.Pull(false, "");
    EXPECT_EQ(first.status, PullStatus::kServerUnavailable) << EncodeResult(first);
    bench.service.FailNext("CompletePull", refusal);
    Result next = bench.Pull(false, "");
    EXPECT_EQ(next.status, PullStatus::kPulled) << EncodeResult(next);
    EXPECT_EQ(Content(bench.Root()), WithProtected(PullHarness::Revision2()));
    bench.ExpectState(2);
    bench.ExpectNoLeftovers();
  }
}

// The service labels the files' types otherwise than this program's table does. A folder holding
// a revision's bytes is no local change: it is pulled again or pulled on without force, an
// interrupted pull resumes, and one the service refuses to complete is rolled back, also when
// recovery meets the refusal. An edit still needs force.
TEST_F(PullEngine, TypesTheServiceLabelsOtherwiseAreNoLocalChange) {
  struct Case {
    const char* name;
    std::int64_t bound;
    const char* stop;      // the step the first pull stops at, or ""
    bool refused;          // the service refuses the (next) completion
    bool edited;
    PullStatus first;      // the first pull's answer
    PullStatus then;       // the next pull's, for a first pull that did not end it
    std::int64_t revision;  // the folder's afterwards
  };
  const PullStatus none = PullStatus::kNone;
  const Case cases[] = {
      {"pulled again", 2, "", false, false, PullStatus::kPulled, none, 2},
      {"pulled on", 1, "", false, false, PullStatus::kPulled, none, 2},
      {"stopped before the exchange", 1, "before_old_root_move", false, false, PullStatus::kServerUnavailable,
       PullStatus::kPulled, 2},
      {"completion refused", 1, "", true, false, PullStatus::kRevisionConflict, none, 1},
      {"completion refused to recovery", 1, "after_root_install", true, false, PullStatus::kServerUnavailable,
       PullStatus::kRevisionConflict, 1},
      {"edited", 1, "", false, true, PullStatus::kForceRequired, none, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    PullHarness bench(dir.path());
    bench.service.LabelTypes({{".css", "text/css"}, {".txt", "text/plain"}});
    bench.BindAt(c.bound);
    if (c.edited) Overwrite(bench.Root() + "/old.txt", "mine");
    const Tree before = ReadTree(bench.Root());
    if (c.refused && std::string_view(c.stop).empty()) {
      bench.service.FailNext("CompletePull", testing::APIRefusal(409, "revision_conflict"));
    }
    FaultHook stop = [&](std::string_view step) -> base::Status {
      return step == c.stop ? base::Status(base::Error::New("stopped by test")) : base::Ok();
    };
    Result r = bench.Pull(false, "", stop);
    EXPECT_EQ(r.status, c.first) << EncodeResult(r);
    if (c.then != none) {
      if (c.refused) bench.service.FailNext("CompletePull", testing::APIRefusal(409, "revision_conflict"));
      Result next = bench.Pull(false, "");
      EXPECT_EQ(next.status, c.then) << EncodeResult(next);
    }
    bench.ExpectNoLeftovers();
    if (c.revision == 2) {
      EXPECT_EQ(Content(bench.Root()), WithProtected(PullHarness::Revision2()));
      bench.ExpectState(2);
    } else {
      EXPECT_EQ(ReadTree(bench.Root()), before);
    }
  }
}

// A folder that needs a workspace of its own (empty, or synced on another device) whose
// registration the service refuses for good, at once or when a lost answer is replayed: nothing
// began on the service, so nothing is left that could keep the folder from its owner.
TEST(PullRegistration, RefusedForGoodLeavesTheFolderAsItWas) {
  const base::Error uncertain(apiclient::kRequestFailed);
  struct Case {
    const char* name;
    bool bound_elsewhere;
    std::vector<base::Error> faults;  // one per call, the last one refused for good
  } cases[] = {
      {"empty folder, no such artifact", false, {testing::APIRefusal(404, "not_found")}},
      {"synced on another device, forbidden", true, {testing::APIRefusal(403, "forbidden")}},
      {"answer lost, then the replay refused", true, {uncertain, testing::APIRefusal(404, "not_found")}},
      {"answer lost, then the replay forbidden", false, {uncertain, testing::APIRefusal(403, "forbidden")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    PullHarness bench(dir.path());
    testing::MakeDir(bench.Root());
    if (c.bound_elsewhere) {
      bench.BindAtRevision1();
      auto local = LoadBaseline(bench.Root());
      ASSERT_TRUE(local.ok());
      local->state.device_id = "55555555-5555-4555-8555-555555555555";
      ASSERT_TRUE(WriteBaseline(bench.Root(), *local).ok());
    }
    const Tree before = ReadTree(bench.Root());
    const std::string slug = c.bound_elsewhere ? "" : std::string(testing::kSlug);
    for (std::size_t i = 0; i < c.faults.size(); ++i) {
      bench.service.FailNext("RegisterWorkspaceDurable", c.faults[i]);
      Result r = bench.Pull(false, slug);
      EXPECT_EQ(ReadTree(bench.Root()), before);
      if (i + 1 < c.faults.size()) {
        EXPECT_EQ(r.status, PullStatus::kServerUnavailable) << EncodeResult(r);
        EXPECT_EQ(LoadJournal(*ResolveControl(bench.Root()))->phase, JournalPhase::kWorkspaceRegistering);
        continue;
      }
      EXPECT_EQ(r.status, PullStatus::kTargetUnavailable) << EncodeResult(r);
      EXPECT_EQ(r.next_action, NextAction::kChooseArtifact);
      bench.ExpectNoLeftovers();
    }
    // Once the service agrees, the folder is pulled as any other.
    Result r = bench.Pull(false, slug);
    EXPECT_EQ(r.status, PullStatus::kPulled) << EncodeResult(r);
    bench.ExpectState(2);
    bench.ExpectNoLeftovers();
  }
}

TEST_F(PullEngine, BadBytesAndUnsafeManifestsAbortWithoutTouchingTheWorkspace) {
  bench_.BindAtRevision1();
  Tree before = ReadTree(bench_.Root());
  bench_.service.CorruptNextBlob();
  Result r = bench_.Pull(false, "");
  EXPECT_EQ(r.status, PullStatus::kIntegrityFailed);
  EXPECT_EQ(r.next_action, NextAction::kRetryPull);
  EXPECT_EQ(ReadTree(bench_.Root()), before);
  bench_.ExpectNoLeftovers();
  for (const auto& [id, pull] : bench_.service.pulls()) EXPECT_EQ(pull.status, "cancelled") << id;

  bench_.service.AddRevision(std::string(testing::kSlug), {{"index.html", "x"}, {".git/hooks/pre-commit", "rm -rf"}});
  r = bench_.Pull(false, "");
  EXPECT_EQ(r.status, PullStatus::kUnsafeRemoteManifest);
  EXPECT_EQ(r.next_action, NextAction::kContactArtifactOwner);
  EXPECT_EQ(ReadTree(bench_.Root()), before);
  bench_.ExpectNoLeftovers();
}

// A revision naming a device is a manifest no system accepts: the client refuses the service's
// answer. Pulled without an expectation, as the command line pulls, the journal is already
// written when the manifest is read; the pull still ends as unsafe, cancelled on the service with
// nothing left beside the folder, so the next pull starts afresh instead of meeting it again.
TEST_F(PullEngine, ADeviceNameInTheManifestEndsThePullAsUnsafe) {
  for (const char* name : {"CON", "nul.txt", "dir/COM\u00b9.txt"}) {
    for (bool bound : {true, false}) {
      SCOPED_TRACE(std::string(name) + (bound ? " into a bound folder" : " into an empty folder"));
      testing::TempDir dir;
      PullHarness bench(dir.path());
      if (bound) {
        bench.BindAtRevision1();
      } else {
        testing::MakeDir(bench.Root());
      }
      bench.service.AddRevision(std::string(testing::kSlug), {{"index.html", "x"}, {name, "device"}});
      Tree before = ReadTree(bench.Root());
      for (int attempt = 0; attempt < 2; ++attempt) {
        Result r = bench.Pull(false, bound ? "" : std::string(testing::kSlug));
        EXPECT_EQ(r.status, PullStatus::kUnsafeRemoteManifest) << EncodeResult(r);
        EXPECT_EQ(r.next_action, NextAction::kContactArtifactOwner);
        EXPECT_EQ(ReadTree(bench.Root()), before);
        bench.ExpectNoLeftovers();
      }
      for (const auto& [id, pull] : bench.service.pulls()) EXPECT_EQ(pull.status, "cancelled") << id;
    }
  }
}

// A revision naming a file this system cannot create is refused as an unsafe one is, before
// anything is written; a system that can hold the name pulls it.
TEST_F(PullEngine, NamesThisSystemCannotHoldAreRefusedBeforeAnythingIsWritten) {
  const bool windows = platform::NativePolicy().flavor() == platform::PathFlavor::kWindows;
  bench_.BindAtRevision1();
  for (const char* name : {"a?b.txt", "CON .txt", "dir/conout$.txt"}) {
    SCOPED_TRACE(name);
    Tree before = ReadTree(bench_.Root());
    bench_.service.AddRevision(std::string(testing::kSlug), {{"index.html", name}, {name, "y"}});
    Result r = bench_.Pull(false, "");
    if (!windows) {
      EXPECT_EQ(r.status, PullStatus::kPulled) << EncodeResult(r);
      continue;
    }
    EXPECT_EQ(r.status, PullStatus::kUnsafeRemoteManifest) << EncodeResult(r);
    EXPECT_EQ(r.next_action, NextAction::kContactArtifactOwner);
    EXPECT_EQ(ReadTree(bench_.Root()), before);
    bench_.ExpectNoLeftovers();
  }
  for (const auto& [id, pull] : bench_.service.pulls()) EXPECT_NE(pull.status, "pending") << id;
}

TEST_F(PullEngine, ExpiredPullIsCancelledByTheNextCall) {
  bench_.BindAtRevision1();
  Tree before = ReadTree(bench_.Root());
  auto stop = [](std::string_view name) {
    return name == "staging_downloaded" ? base::Status(base::Error::New("stop")) : base::Ok();
  };
  EXPECT_EQ(bench_.Pull(false, "", stop).status, PullStatus::kServerUnavailable);
  EXPECT_EQ(PendingPhase(), JournalPhase::kPullBegun);
  bench_.clock.Advance(std::chrono::hours(1));
  Result r = bench_.Pull(false, "");
  EXPECT_EQ(r.status, PullStatus::kRevisionConflict);
  EXPECT_EQ(r.next_action, NextAction::kRetryPull);
  EXPECT_EQ(ReadTree(bench_.Root()), before);
  bench_.ExpectNoLeftovers();
  for (const auto& [id, pull] : bench_.service.pulls()) EXPECT_EQ(pull.status, "cancelled") << id;
}

TEST_F(PullEngine, WorkspaceChangedDuringDownloadStopsThePull) {
  bench_.BindAtRevision1();
  auto edit = [&](std::string_view name) {
    if (name == "staging_downloaded") testing::WriteFile(bench_.Root() + "/late.txt", "typed meanwhile");
    return base::Ok();
  };
  Result r = bench_.Pull(false, "", edit);
  EXPECT_EQ(r.status, PullStatus::kForceRequired);
  EXPECT_EQ(testing::ReadFile(bench_.Root() + "/late.txt"), "typed meanwhile");
  bench_.ExpectNoLeftovers();
}

// The new revision has a file where the old tree had the folder holding a protected entry, which
// could not be carried across once the root is moved away: the pull stops before it touches the
// root, and goes through once the person has moved the entry.
TEST_F(PullEngine, ProtectedEntryTheNewRevisionLeavesNoPlaceForAbortsBeforeTheExchange) {
  bench_.BindAtRevision1();
  testing::WriteFile(bench_.Root() + "/css/.env", "KEY=1");
  bench_.service.AddRevision(std::string(testing::kSlug), {{"index.html", "<p>three</p>"}, {"css", "now a file"}});
  Tree before = ReadTree(bench_.Root());
  Result r = bench_.Pull(false, "");
  EXPECT_EQ(r.status, PullStatus::kRecoveryRequired) << EncodeResult(r);
  EXPECT_EQ(ReadTree(bench_.Root()), before);
  bench_.ExpectNoLeftovers();
  for (const auto& [id, pull] : bench_.service.pulls()) EXPECT_EQ(pull.status, "cancelled") << id;

  ASSERT_TRUE(platform::Remove(bench_.Root() + "/css/.env").ok());
  r = bench_.Pull(false, "");
  EXPECT_EQ(r.status, PullStatus::kPulled) << EncodeResult(r);
  EXPECT_EQ(testing::ReadFile(bench_.Root() + "/css"), "now a file");
}

// Child side: runs in a mount namespace of its own, where the parent's workspace folder is a
// file system mounted there; a pull into it is refused before anything is written, because the
// root could never be moved into the control directory beside it.
TEST(PullEngineChild, MountedRootIsRefused) {
  if (testing::ChildRole() != "mounted") GTEST_SKIP() << "runs only as a child process";
  PullHarness bench(testing::ChildArg());
  auto mounted = platform::IsMountRoot(bench.Root());
  ASSERT_TRUE(mounted.ok() && *mounted) << "the workspace is not a mount point here";
  Result r = bench.Pull(false, std::string(testing::kSlug));
  EXPECT_EQ(r.status, PullStatus::kWorkspaceControlUnavailable) << EncodeResult(r);
  EXPECT_EQ(r.next_action, NextAction::kChooseSafeWorkspace);
  EXPECT_TRUE(testing::List(bench.Root()).empty());
  EXPECT_EQ(bench.service.workspace_count(), 0u);  // refused before the service heard of it
  bench.ExpectNoLeftovers();
}

TEST(PullEngineRefusal, RootThatIsAMountPointIsRefusedBeforeAnythingIsWritten) {
  constexpr const char* kUnshare = "/usr/bin/unshare";
  const std::vector<std::string> namespace_of_its_own = {kUnshare, "--mount", "--map-root-user", "--propagation",
                                                         "private"};
  platform::SpawnOptions probe;
  probe.program = kUnshare;
  probe.argv = namespace_of_its_own;
  probe.argv.push_back("/bin/true");
  auto started = platform::Lstat(kUnshare).ok() ? platform::Spawn(probe) : base::Error::New("no unshare");
  auto probed = started.ok() ? started->Wait() : started.error();
  if (!probed.ok() || !probed->success()) GTEST_SKIP() << "this system gives a test no mount namespace of its own";
  testing::TempDir dir;
  testing::MakeDir(dir.Join("ws"));
  std::vector<std::string> wrapper = namespace_of_its_own;
  for (std::string part : {"/bin/sh", "-c", "mount -t tmpfs tmpfs \"$0\" && exec \"$@\"", ""}) {
    wrapper.push_back(part);
  }
  wrapper.back() = dir.Join("ws");
  platform::Child child = testing::StartChildThrough(wrapper, "PullEngineChild.MountedRootIsRefused", "mounted",
                                                     dir.path());
  auto status = child.Wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->success()) << "the pull inside the mount namespace failed its checks";
}

}  // namespace
}  // namespace localsync
