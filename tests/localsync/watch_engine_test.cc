// The watch engine against the fake service: what it reports, what it sends, and what it leaves
// in the workspace, with time moved only by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>

#include "content/content.h"
#include "crypto/hash.h"
#include "localpublish/scanner.h"
#include "localsync/control.h"
#include "localsync/state.h"
#include "nlohmann/json.hpp"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "platform/special_files.h"
#include "support/others_access.h"
#include "support/status.h"
#include "support/wait.h"
#include "support/wine.h"
#include "watch_bench.h"

namespace localsync::testing {
namespace {

using std::chrono::seconds;

bool Has(WatchRun& run, std::string_view status) {
  std::vector<std::string> statuses = run.Statuses();
  return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

class WatchEngineTest : public WatchBench {};

TEST_F(WatchEngineTest, PublishesAnEditAsTheNextRevisionUploadingOnlyNewContent) {
  auto engine = Engine();
  WatchRun run(*engine, root_);
  ASSERT_TRUE(run.WaitFor("watching"));
  WatchResult watching = run.Results().front();
  EXPECT_EQ(watching.artifact_slug, slug_);
  EXPECT_EQ(watching.revision, 1);
  EXPECT_EQ(watching.file_count, 2);
  EXPECT_EQ(watching.next_action, "wait_for_changes");

  Write("index.html", "<p>two</p>");
  ASSERT_TRUE(AdvanceUntil([&] { return Has(run, "published"); }, "the edit published"));
  WatchResult published = run.Results().back();
  EXPECT_EQ(published.revision, 2);
  EXPECT_EQ(published.next_action, "continue_watching");
  EXPECT_EQ(CurrentRevision(), 2);

  std::vector<fakeservice::LoggedRequest> commits = RequestsEnding("/changesets");
  ASSERT_EQ(commits.size(), 1u);
  nlohmann::json body = nlohmann::json::parse(commits[0].body);
  EXPECT_EQ(body["kind"], "full_manifest");
  EXPECT_EQ(body["change_summary"], "Automatic sync");
  EXPECT_EQ(body["changes"].size(), 2u);
  // The stylesheet is on the service already: only the new page goes up.
  std::vector<fakeservice::LoggedRequest> uploads = RequestsEnding(crypto::Sha256Hex("<p>two</p>"));
  EXPECT_EQ(uploads.size(), 1u);
  EXPECT_EQ(Count("PUT", crypto::Sha256Hex("p{}")) + Count("POST", crypto::Sha256Hex("p{}")), 0);

  ASSERT_OK_AND_ASSIGN(LocalBaseline local, LoadBaseline(root_));
  EXPECT_EQ(local.state.baseline_revision, 2);
  EXPECT_FALSE(HasControl());

  WatchResult final = run.Stop();
  EXPECT_EQ(final.status, "stopped");
  EXPECT_EQ(final.next_action, "done");
  // The stop asked for is returned, not reported: the last report stays the publish.
  EXPECT_EQ(run.Results().back(), published);
  // The lease is handed back when the watch ends.
  EXPECT_EQ(Count("POST", "/lease/release"), 1);
}

// A save that lands after the reconcile's scan, before the frozen copy has read the file: nothing
// is begun from the older scan, and the reconcile that follows publishes what the folder holds as
// the one next revision.
TEST_F(WatchEngineTest, ASaveBetweenTheScanAndTheFrozenCopyIsPublishedByTheNextReconcile) {
  class SavingAfterScan final : public localpublish::WorkspaceScanner {
   public:
    explicit SavingAfterScan(std::function<void()> save) : save_(std::move(save)) {}
    base::Result<localpublish::Snapshot> Scan(std::string_view root) const override {
      return After(scanner_.Scan(root));
    }
    base::Result<localpublish::Snapshot> ScanDigests(std::string_view root) const override {
      return After(scanner_.ScanDigests(root));
    }

   private:
    // Once, after the first scan that saw the first edit.
    base::Result<localpublish::Snapshot> After(base::Result<localpublish::Snapshot> scanned) const {
      auto edited = [](const localpublish::SnapshotFile& f) { return f.file.sha256 == crypto::Sha256Hex("<p>two</p>"); };
      if (scanned.ok() && std::any_of(scanned->files.begin(), scanned->files.end(), edited) && !saved_.exchange(true)) {
        save_();
      }
      return scanned;
    }
    localpublish::Scanner scanner_;
    std::function<void()> save_;
    mutable std::atomic<bool> saved_{false};
  };
  auto engine = Engine([&](WatchEngineOptions& options) {
    options.scanner = std::make_shared<SavingAfterScan>([&] { Write("index.html", "<p>three</p>"); });
  });
  WatchRun run(*engine, root_);
  ASSERT_TRUE(run.WaitFor("watching"));
  Write("index.html", "<p>two</p>");
  ASSERT_TRUE(AdvanceUntil([&] { return Has(run, "published"); }, "the saves published"));
  EXPECT_EQ(run.Results().back().revision, 2);
  ASSERT_OK_AND_ASSIGN(apiclient::RevisionManifest second, client_->GetManifest(ctx_, slug_, 2));
  auto page = std::find_if(second.manifest.files().begin(), second.manifest.files().end(),
                           [](const content::File& f) { return f.path == "index.html"; });
  ASSERT_NE(page, second.manifest.files().end());
  EXPECT_EQ(page->sha256, crypto::Sha256Hex("<p>three</p>"));
  EXPECT_EQ(RequestsEnding(crypto::Sha256Hex("<p>two</p>")).size(), 0u);
  EXPECT_FALSE(HasControl());
  EXPECT_EQ(run.Stop().status, "stopped");
  EXPECT_EQ(run.Statuses(), (std::vector<std::string>{"watching", "published"}));
}

// A revision made on the service's web pages, whose types the service labels otherwise than this
// program's table, pulled into the folder and left untouched: the watch publishes nothing; an edit
// is published as usual.
TEST_F(WatchEngineTest, APulledRevisionTheServiceLabelledOtherwiseIsNoEdit) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& [path, bytes] : revision1_) files.push_back({{"path", path}, {"content", bytes}});
  files.push_back({{"path", "notes.txt"}, {"content", "notes"}, {"mime_type", "text/plain"}});
  ASSERT_EQ(fake_.ArtifactControl("add_revision", {{"slug", slug_}, {"files", files}}),
            nlohmann::json({{"revision", 2}}));
  PullLatest();
  fake_.ClearRequests();

  auto engine = Engine();
  WatchRun run(*engine, root_);
  ASSERT_TRUE(run.WaitFor("watching"));
  EXPECT_EQ(run.Statuses(), std::vector<std::string>{"watching"});
  EXPECT_EQ(run.Results().front().revision, 2);
  EXPECT_EQ(Count("POST", "/changesets"), 0);

  Write("index.html", "<p>three</p>");
  ASSERT_TRUE(AdvanceUntil([&] { return Has(run, "published"); }, "the edit published"));
  EXPECT_EQ(run.Results().back().revision, 3);
  EXPECT_EQ(CurrentRevision(), 3);
  EXPECT_EQ(run.Stop().status, "stopped");
}

TEST_F(WatchEngineTest, TenSavesASecondApartMakeOneReconcile) {
  auto engine = HandEngine();
  WatchRun run(*engine, root_);
  ASSERT_TRUE(run.WaitFor("watching"));
  ASSERT_TRUE(clock_.WaitForSleepers(2));  // the holder and the heartbeat
  for (int i = 0; i < 10; ++i) {
    Write("index.html", "<p>save " + std::to_string(i) + "</p>");
    const int before = clock_.waits();
    hand_->Change();
    // The holder took the signal and waits again before the clock moves.
    ASSERT_TRUE(support::WaitUntil([&] { return clock_.waits() > before; }, "the holder's next wait"));
    ASSERT_TRUE(clock_.WaitForSleepers(2));
    clock_.Advance(seconds(1));
  }
  EXPECT_EQ(Count("POST", "/changesets"), 0);
  ASSERT_TRUE(AdvanceUntil([&] { return Has(run, "published"); }, "the saves published"));
  run.Stop();
  EXPECT_EQ(Count("POST", "/changesets"), 1);
  EXPECT_EQ(CurrentRevision(), 2);
  EXPECT_EQ(RequestsEnding(crypto::Sha256Hex("<p>save 9</p>")).size(), 1u);
}

TEST_F(WatchEngineTest, LeaseLostOnHeartbeatEndsTheWatchAndHandsTheLeaseBack) {
  fake_.InjectFault("POST", "/api/artifacts/" + slug_ + "/lease/heartbeat",
                    fakeservice::Fault::Status(409, "lease_lost"));
  auto engine = Engine();
  WatchRun run(*engine, root_);
  ASSERT_TRUE(run.WaitFor("watching"));
  ASSERT_TRUE(AdvanceUntil([&] { return run.Ended(); }, "the end of the watch"));
  WatchResult final = run.Join();
  EXPECT_EQ(final.status, "lease_lost");
  EXPECT_EQ(final.next_action, "request_edit_or_pull");
  EXPECT_EQ(Count("POST", "/lease/release"), 1);
  // The heartbeat ended with the watch: nothing renews afterwards.
  const int beats = Count("POST", "/lease/heartbeat");
  clock_.Advance(std::chrono::minutes(10));
  EXPECT_EQ(Count("POST", "/lease/heartbeat"), beats);
}

// The service's clock 100 s behind this device's, so its leases look expired by the local clock:
// a lease is measured from its answer, and the watch holds and renews it as usual.
TEST_F(WatchEngineTest, LeaseLengthDoesNotDependOnTheLocalWallClock) {
  fake_.SetTime(support::SteppingClock::kStart - seconds(100));
  auto engine = Engine();
  WatchRun run(*engine, root_);
  ASSERT_TRUE(run.WaitFor("watching"));
  ASSERT_TRUE(AdvanceUntil([&] { return Count("POST", "/lease/heartbeat") >= 3; }, "three renewals"));
  EXPECT_FALSE(run.Ended());
  EXPECT_EQ(run.Stop().status, "stopped");
}

TEST_F(WatchEngineTest, WorkspaceLockedElsewhereIsBusy) {
  auto held = NewLockManager(dir_.Join("locks")).value().Acquire(origin_, workspace_id_);
  ASSERT_OK(held);
  auto engine = Engine();
  WatchResult result = engine->Watch(ctx_, {root_}, nullptr);
  EXPECT_EQ(result.status, "workspace_busy");
  EXPECT_EQ(result.next_action, "retry_later");
  EXPECT_TRUE(fake_.Requests().empty());
}

// A control directory that another account holds beside the folder is no pending operation of this
// user's: the watch does not start, says why, asks nothing of the service and leaves it as it is.
// (Its completed form is a name no step needs: see the control directory's tests.)
TEST_F(WatchEngineTest, ANameAnotherAccountHoldsBesideTheFolderKeepsTheWatchFromStarting) {
  auto engine = Engine();
  const std::string planted = ResolveControl(root_)->path;
  support::WriteFile(planted + "/pending-operation.json", "{}");
  ASSERT_TRUE(support::LetOthersChange(planted));
  WatchRun run(*engine, root_);
  ASSERT_TRUE(AdvanceUntil([&] { return run.Ended(); }, "the end of the watch"));
  WatchResult result = run.Join();
  EXPECT_EQ(result.status, "workspace_control_unavailable");
  EXPECT_EQ(result.next_action, "choose_safe_workspace");
  EXPECT_EQ(result.cause, "../" + platform::NativePolicy().Base(planted) + " " +
                              platform::NotUsersOwn(platform::Lstat(planted).value()) +
                              ": others may change this folder's pending-operation directory, so nothing in it is used");
  EXPECT_EQ(support::ReadFile(planted + "/pending-operation.json"), "{}");
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(WatchEngineTest, LinkCreatedInTheFolderEndsTheWatch) {
  SKIP_UNDER_WINE("make a symbolic link");
  auto engine = Engine();
  WatchRun run(*engine, root_);
  ASSERT_TRUE(run.WaitFor("watching"));
  support::MakeDir(dir_.Join("outside"));
  ASSERT_OK(platform::CreateSymlink(dir_.Join("outside"), root_ + "/css/outside"));
  ASSERT_TRUE(AdvanceUntil([&] { return run.Ended(); }, "the end of the watch"));
  WatchResult final = run.Join();
  EXPECT_EQ(final.status, "workspace_control_unavailable");
  EXPECT_EQ(final.next_action, "choose_safe_workspace");
  EXPECT_EQ(Count("POST", "/changesets"), 0);
}

TEST_F(WatchEngineTest, NewerRevisionOnTheServiceAsksForAPull) {
  PublishElsewhere();
  fake_.ClearRequests();
  auto engine = Engine();
  WatchResult result = engine->Watch(ctx_, {root_}, nullptr);
  EXPECT_EQ(result.status, "pull_required");
  EXPECT_EQ(result.next_action, "pull_latest");
  EXPECT_EQ(result.revision, 1);
  EXPECT_EQ(Count("POST", "/lease/acquire"), 0);
}

TEST_F(WatchEngineTest, DeletionIsParkedForAPersonAndReportedAgainAfterARestart) {
  auto engine = Engine();
  WatchRun run(*engine, root_);
  ASSERT_TRUE(run.WaitFor("watching"));
  Remove("css/site.css");
  ASSERT_TRUE(AdvanceUntil([&] { return run.Ended(); }, "the end of the watch"));
  WatchResult parked = run.Join();
  EXPECT_EQ(parked.status, "deletion_confirmation_required");
  EXPECT_EQ(parked.next_action, "prepare_publish");
  EXPECT_EQ(parked.deletion_count, 1);
  EXPECT_EQ(parked.deletion_paths, std::vector<std::string>{"css/site.css"});
  EXPECT_EQ(parked.deletion_hash, content::DeletionHash(std::vector<std::string>{"css/site.css"})->hash);
  EXPECT_EQ(parked.revision, 1);
  EXPECT_EQ(Count("POST", "/changesets"), 0);
  Journal journal = ReadJournal();
  EXPECT_EQ(journal.kind, JournalKind::kWatch);
  EXPECT_EQ(journal.phase, JournalPhase::kWatchDeletionPending);
  EXPECT_EQ(journal.preserve_paths, std::vector<std::string>{"css/site.css"});

  // Restarted, the watch reports the same parked change and publishes nothing.
  auto again = Engine();
  EXPECT_EQ(again->Watch(ctx_, {root_}, nullptr), parked);
  EXPECT_EQ(Count("POST", "/changesets"), 0);
  EXPECT_EQ(ReadJournal().phase, JournalPhase::kWatchDeletionPending);
}

// The person stops the watch while its change set is on its way: the watch says it stopped and
// that its next start finishes the publish, which that start does, once.
TEST_F(WatchEngineTest, CancelDuringAPublishStopsAndTheNextStartPublishesOnce) {
  WatchRun* running = nullptr;
  auto engine = Engine([&](WatchEngineOptions& options) {
    options.fault = [&](std::string_view checkpoint) {
      if (checkpoint == "watch_requested") running->Cancel();
      return base::Ok();
    };
  });
  {
    WatchRun run(*engine, root_);
    running = &run;
    ASSERT_TRUE(run.WaitFor("watching"));
    Write("index.html", "<p>cancelled</p>");
    ASSERT_TRUE(AdvanceUntil([&] { return run.Ended(); }, "the end of the watch"));
    WatchResult final = run.Join();
    EXPECT_EQ(final.status, "stopped");
    EXPECT_EQ(final.next_action, "continue_watching");
    EXPECT_EQ(run.Results().back(), final);
  }
  EXPECT_EQ(ReadJournal().phase, JournalPhase::kWatchRequested);
  // The pending request keeps its lease for the replay.
  EXPECT_EQ(Count("POST", "/lease/release"), 0);

  auto again = Engine();
  WatchRun run(*again, root_);
  ASSERT_TRUE(run.WaitFor("watching")) << ::testing::PrintToString(run.Statuses());
  EXPECT_EQ(run.Statuses(), (std::vector<std::string>{"published", "watching"}));
  EXPECT_EQ(run.Results().front().revision, 2);
  EXPECT_EQ(CurrentRevision(), 2);
  EXPECT_FALSE(HasControl());
  run.Stop();
}

// A crash right after each step that must survive one: the next start finishes the publish
// (replaying the change set under its key, or sending it for the first time) and reports one
// "published"; the service has exactly one new revision.
TEST_F(WatchEngineTest, StopAtEveryJournalPhaseThenOnePublishedOnRestart) {
  for (std::string_view point : {"watch_prepared", "blobs_uploaded", "watch_requested", "change_set_committed",
                                 "remote_committed", "state_files_written", "state_written"}) {
    SCOPED_TRACE(point);
    const std::int64_t before = CurrentRevision();
    const std::string bytes = "<p>after " + std::string(point) + "</p>";
    {
      auto engine = Engine([&](WatchEngineOptions& options) {
        options.fault = [&](std::string_view checkpoint) -> base::Status {
          if (checkpoint != point) return base::Ok();
          // A crashed process hands nothing back: its lease stays held on the service.
          fake_.InjectFault("POST", "/api/artifacts/" + slug_ + "/lease/release",
                            fakeservice::Fault::Status(500, "internal"));
          return base::Error::New("crash");
        };
      });
      WatchRun run(*engine, root_);
      ASSERT_TRUE(run.WaitFor("watching"));
      Write("index.html", bytes);
      ASSERT_TRUE(AdvanceUntil([&] { return run.Ended(); }, "the stop"));
      EXPECT_EQ(run.Join().status, "server_unavailable");
    }
    ASSERT_TRUE(HasControl());
    auto again = Engine();
    WatchRun run(*again, root_);
    ASSERT_TRUE(run.WaitFor("watching"));
    EXPECT_EQ(run.Statuses(), (std::vector<std::string>{"published", "watching"}));
    EXPECT_EQ(run.Results().front().revision, before + 1);
    EXPECT_EQ(CurrentRevision(), before + 1);
    EXPECT_FALSE(HasControl());
    ASSERT_OK_AND_ASSIGN(LocalBaseline local, LoadBaseline(root_));
    EXPECT_EQ(local.state.baseline_revision, before + 1);
    run.Stop();
    fake_.ClearFaults();
  }
}

TEST_F(WatchEngineTest, ExpiredReplayDeadlineNeedsRecoveryWithoutAnyRequest) {
  auto engine = Engine([&](WatchEngineOptions& options) {
    options.fault = [&](std::string_view checkpoint) -> base::Status {
      if (checkpoint == "watch_requested") return base::Error::New("crash");
      return base::Ok();
    };
  });
  {
    WatchRun run(*engine, root_);
    ASSERT_TRUE(run.WaitFor("watching"));
    Write("index.html", "<p>late</p>");
    ASSERT_TRUE(AdvanceUntil([&] { return run.Ended(); }, "the stop"));
  }
  ASSERT_EQ(ReadJournal().phase, JournalPhase::kWatchRequested);
  clock_.Advance(std::chrono::hours(24 * 7));
  fake_.ClearRequests();
  WatchResult result = Engine()->Watch(ctx_, {root_}, nullptr);
  EXPECT_EQ(result.status, "recovery_required");
  EXPECT_EQ(Count("", ""), 0);
  EXPECT_EQ(ReadJournal().phase, JournalPhase::kWatchRequested);
}

// A viewer polls about every 3 s and never asks for the lease; made editor, the next poll takes
// the workspace again and the watch holds.
TEST_F(WatchEngineTest, ViewerPollsUntilMadeEditorThenHolds) {
  auto grant = [&](const char* permission) {
    fake_.ArtifactControl("grant_artifact", {{"slug", slug_}, {"user_id", user_id_}, {"permission", permission}});
  };
  auto polls = [&] { return Count("GET", "/api/artifacts/" + slug_); };
  grant("viewer");
  auto engine = Engine();
  WatchRun run(*engine, root_);
  ASSERT_TRUE(run.WaitFor("notify_only"));
  const int before = polls();
  const auto start = clock_.Now();
  while (clock_.Now() - start < seconds(30)) {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // 30 s of waits of 2.4 to 3.6 s each.
  EXPECT_GE(polls() - before, 8);
  EXPECT_LE(polls() - before, 13);
  EXPECT_EQ(Count("POST", "/lease/acquire"), 0);

  grant("editor");
  ASSERT_TRUE(AdvanceUntil([&] { return Has(run, "watching"); }, "the watch holding", 1));
  EXPECT_EQ(run.Statuses(), (std::vector<std::string>{"notify_only", "watching"}));
  EXPECT_EQ(run.Stop().status, "stopped");
}

// The lease held by another workspace: one "notify_only", polls about every 3 s, retakes after
// 3, 6 and 12 s, and a revision published meanwhile ends the watch with a pull.
TEST_F(WatchEngineTest, LeaseHeldElsewherePollsAndRetakesWithBackOff) {
  ASSERT_OK_AND_ASSIGN(apiclient::Workspace other,
                       client_->RegisterWorkspaceDurable(ctx_, slug_, "other", "ck_watch_other",
                                                         apiclient::WorkspaceRegistrationMode::kCreateOrReplay));
  ASSERT_OK_AND_ASSIGN(apiclient::Lease lease, client_->AcquireLease(ctx_, slug_, other.id));
  fake_.ClearRequests();
  auto engine = Engine();
  WatchRun run(*engine, root_);
  ASSERT_TRUE(run.WaitFor("notify_only"));
  EXPECT_EQ(run.Results().front().next_action, "wait_for_edit_or_pull");

  std::vector<support::SteppingClock::TimePoint> polls;
  std::vector<support::SteppingClock::TimePoint> retakes;
  int seen_polls = 0;
  int seen_retakes = Count("POST", "/lease/acquire");
  ASSERT_EQ(seen_retakes, 1);
  while (retakes.size() < 3) {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    const std::vector<fakeservice::LoggedRequest> requests = fake_.Requests();
    const int now_polls = static_cast<int>(std::count_if(requests.begin(), requests.end(), [&](const auto& r) {
      return r.method == "GET" && r.path == "/api/artifacts/" + slug_;
    }));
    const int now_retakes = Count("POST", "/lease/acquire");
    if (now_retakes > seen_retakes) retakes.push_back(clock_.Now());
    else if (now_polls > seen_polls) polls.push_back(clock_.Now());
    seen_polls = now_polls;
    seen_retakes = now_retakes;
    clock_.Advance(std::chrono::milliseconds(100));
  }
  // Every wait is 3 s spread by at most a fifth either way.
  for (std::size_t i = 1; i < polls.size(); ++i) {
    const auto gap = polls[i] - polls[i - 1];
    if (gap > seconds(4)) continue;  // a retake came between
    EXPECT_GE(gap, std::chrono::milliseconds(2400));
    EXPECT_LE(gap, std::chrono::milliseconds(3700));
  }
  const std::vector<std::string> statuses = run.Statuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "notify_only"), 1);
  const std::array<seconds, 2> backoff{seconds(6), seconds(12)};
  for (std::size_t i = 1; i < retakes.size(); ++i) {
    EXPECT_GE(retakes[i] - retakes[i - 1], backoff[i - 1]) << i;
    EXPECT_LE(retakes[i] - retakes[i - 1], backoff[i - 1] + seconds(4)) << i;
  }

  ASSERT_OK(client_->ReleaseLease(ctx_, slug_, {other.id, lease.id, lease.epoch}));
  PublishElsewhere();
  ASSERT_TRUE(AdvanceUntil([&] { return run.Ended(); }, "the end of the watch", 1));
  WatchResult final = run.Join();
  EXPECT_EQ(final.status, "pull_required");
  EXPECT_EQ(final.revision, 1);
}


// A lease granted but unusable on arrival (its expiry already past), at the start of a run and
// when recovery renews the lease of an interrupted publish: nothing is sent under it, and it is
// handed back rather than left held until the service lets it lapse.
TEST_F(WatchEngineTest, AGrantedLeaseItCannotUseIsHandedBack) {
  const std::string expired_lease = "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b";
  struct Case {
    const char* name;
    const char* route;
    bool interrupted_publish;
  } cases[] = {
      {"granted at the start", "/lease/acquire", false},
      {"renewed for an interrupted publish", "/lease/heartbeat", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string lease_id = expired_lease;
    std::int64_t epoch = 1;
    if (c.interrupted_publish) {
      auto crashing = Engine([&](WatchEngineOptions& options) {
        options.fault = [](std::string_view checkpoint) {
          return checkpoint == "watch_prepared" ? base::Status(base::Error::New("crash")) : base::Ok();
        };
      });
      WatchRun run(*crashing, root_);
      ASSERT_TRUE(run.WaitFor("watching"));
      Write("index.html", "<p>interrupted</p>");
      ASSERT_TRUE(AdvanceUntil([&] { return run.Ended(); }, "the stop"));
      ASSERT_EQ(run.Join().status, "server_unavailable");
      // A crashed run hands nothing back; the journal names the lease it held.
      Journal journal = ReadJournal();
      ASSERT_EQ(journal.phase, JournalPhase::kWatchPrepared);
      lease_id = journal.lease_id;
      epoch = journal.lease_epoch;
    }
    fake_.ClearRequests();
    fake_.InjectFault("POST", "/api/artifacts/" + slug_ + c.route,
                      fakeservice::Fault::Raw(200, R"({"lease_id":")" + lease_id + R"(","lease_epoch":)" +
                                                       std::to_string(epoch) +
                                                       R"(,"expires_at":"2000-01-01T00:00:00Z"})"));
    WatchResult result = Engine()->Watch(ctx_, {root_}, nullptr);
    EXPECT_EQ(result.status + " " + result.next_action, "server_unavailable retry_recovery");
    EXPECT_EQ(Count("POST", "/changesets"), 0);
    std::vector<fakeservice::LoggedRequest> releases = RequestsEnding("/lease/release");
    ASSERT_EQ(releases.size(), 1u);
    nlohmann::json released = nlohmann::json::parse(releases[0].body);
    EXPECT_EQ(released["lease_id"], lease_id);
    EXPECT_EQ(released["lease_epoch"], epoch);
    EXPECT_EQ(HasControl(), c.interrupted_publish);
    fake_.ClearFaults();
  }
}

// Files changed beside the baseline while the service still holds it as its current revision:
// the history is asked about the whole folder, and only an older revision put back whole, or a
// service that really is ahead, stops the watch; an ordinary edit (of every file, beside a
// deletion, or back to an older revision's content beside a file no older revision had) is
// published or parked.
enum class Beside {
  kEveryFileEditedOffline,
  kEditAndDeletionOffline,
  kEditAndDeletionAfterItsOwnPublish,
  kOlderRevisionPutBackOffline,
  kFirstContentPutBackBesideALaterFile,
  kDeletionOfflineWhileTheServiceIsAhead,
};

struct BesideCase {
  Beside change;
  const char* name;
  const char* final_status;  // "stopped" when the watch keeps watching until stopped
  std::int64_t final_revision;
  std::vector<std::string> deleted;
  std::int64_t service_revision;
};

void PrintTo(const BesideCase& c, std::ostream* out) { *out << c.name; }

const BesideCase kBesideCases[] = {
    {Beside::kEveryFileEditedOffline, "EveryFileEditedOffline", "stopped", 2, {}, 2},
    {Beside::kEditAndDeletionOffline, "EditAndDeletionOffline", "deletion_confirmation_required", 1,
     {"css/site.css"}, 1},
    {Beside::kEditAndDeletionAfterItsOwnPublish, "EditAndDeletionAfterItsOwnPublish",
     "deletion_confirmation_required", 2, {"css/site.css"}, 2},
    {Beside::kOlderRevisionPutBackOffline, "OlderRevisionPutBackOffline", "baseline_stale", 2, {}, 2},
    {Beside::kFirstContentPutBackBesideALaterFile, "FirstContentPutBackBesideALaterFile", "stopped", 3, {}, 3},
    {Beside::kDeletionOfflineWhileTheServiceIsAhead, "DeletionOfflineWhileTheServiceIsAhead", "pull_required", 1, {},
     2},
};

class WatchChangesBesideTheBaseline : public WatchBench, public ::testing::WithParamInterface<BesideCase> {};

TEST_P(WatchChangesBesideTheBaseline, AreWeighedAgainstTheBaselineFirst) {
  const BesideCase& c = GetParam();
  switch (c.change) {
    case Beside::kEveryFileEditedOffline:
      Write("index.html", "<p>edited offline</p>");
      Write("css/site.css", "p{color:red}");
      break;
    case Beside::kEditAndDeletionOffline:
      Write("index.html", "<p>edited offline</p>");
      Remove("css/site.css");
      break;
    case Beside::kDeletionOfflineWhileTheServiceIsAhead:
      PublishElsewhere();
      Remove("css/site.css");
      break;
    case Beside::kOlderRevisionPutBackOffline:
    case Beside::kFirstContentPutBackBesideALaterFile: {
      auto first = Engine();
      WatchRun run(*first, root_);
      ASSERT_TRUE(run.WaitFor("watching"));
      // Revision 2 changes both files; in the second case it also adds one.
      if (c.change == Beside::kFirstContentPutBackBesideALaterFile) Write("js/app.js", "go()");
      Write("index.html", "<p>two</p>");
      Write("css/site.css", "p{color:red}");
      ASSERT_TRUE(AdvanceUntil([&] { return Has(run, "published"); }, "revision 2"));
      ASSERT_EQ(run.Stop().status, "stopped");
      ASSERT_EQ(CurrentRevision(), 2);
      // Both files undone to their first content; the added one stays.
      for (const auto& [path, bytes] : revision1_) Write(path, bytes);
      break;
    }
    default:
      break;
  }
  auto engine = Engine();
  WatchRun run(*engine, root_);
  switch (c.change) {
    case Beside::kEditAndDeletionAfterItsOwnPublish:
      ASSERT_TRUE(run.WaitFor("watching"));
      Write("index.html", "<p>two</p>");
      ASSERT_TRUE(AdvanceUntil([&] { return Has(run, "published"); }, "revision 2"));
      // Within the quiet period after that publish. The deletion goes first: a scan that falls
      // between the two changes then sees a deletion to park, never an edit alone to publish.
      Remove("css/site.css");
      Write("index.html", "<p>three</p>");
      break;
    default:
      break;
  }
  WatchResult final;
  if (std::string_view(c.final_status) == "stopped") {
    ASSERT_TRUE(run.WaitFor("watching")) << ::testing::PrintToString(run.Statuses());
    EXPECT_EQ(run.Statuses(), (std::vector<std::string>{"published", "watching"}));
    final = run.Stop();
  } else {
    ASSERT_TRUE(AdvanceUntil([&] { return run.Ended(); }, "the end of the watch"));
    final = run.Join();
  }
  EXPECT_EQ(final.status, c.final_status) << ::testing::PrintToString(run.Statuses());
  if (final.status != "stopped") {
    EXPECT_EQ(final.revision, c.final_revision);
  }
  EXPECT_EQ(final.deletion_paths, c.deleted);
  EXPECT_EQ(CurrentRevision(), c.service_revision);
  ASSERT_OK_AND_ASSIGN(LocalBaseline local, LoadBaseline(root_));
  EXPECT_EQ(local.state.baseline_revision, c.final_revision);
  EXPECT_EQ(HasControl(), !c.deleted.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, WatchChangesBesideTheBaseline, ::testing::ValuesIn(kBesideCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A parked deletion is what the folder deletes from the baseline at the next start: files put
// back are no longer deleted, and once none is, the watch goes on and publishes what changed.
enum class PutBack { kAsItWasBesideAnEdit, kWithOtherContent, kOneOfTwo, kButAnotherFileDeleted };

struct PutBackCase {
  PutBack change;
  const char* name;
  std::vector<std::string> parked;
  std::vector<std::string> still_deleted;  // empty: the next start publishes
};

void PrintTo(const PutBackCase& c, std::ostream* out) { *out << c.name; }

const PutBackCase kPutBackCases[] = {
    {PutBack::kAsItWasBesideAnEdit, "AsItWasBesideAnEdit", {"css/site.css"}, {}},
    {PutBack::kWithOtherContent, "WithOtherContent", {"css/site.css"}, {}},
    {PutBack::kOneOfTwo, "OneOfTwo", {"css/site.css", "index.html"}, {"css/site.css"}},
    {PutBack::kButAnotherFileDeleted, "ButAnotherFileDeleted", {"css/site.css"}, {"index.html"}},
};

class WatchParkedDeletion : public WatchBench, public ::testing::WithParamInterface<PutBackCase> {};

TEST_P(WatchParkedDeletion, IsCheckedAgainstTheFolderAtTheNextStart) {
  const PutBackCase& c = GetParam();
  for (const std::string& path : c.parked) Remove(path);
  {
    auto engine = Engine();
    WatchRun run(*engine, root_);
    WatchResult parked = run.Join();
    ASSERT_EQ(parked.status, "deletion_confirmation_required");
    ASSERT_EQ(parked.deletion_paths, c.parked);
  }
  switch (c.change) {
    case PutBack::kAsItWasBesideAnEdit:
      Write("css/site.css", revision1_.at("css/site.css"));
      Write("index.html", "<p>edited after the park</p>");
      break;
    case PutBack::kWithOtherContent:
      Write("css/site.css", "p{color:blue}");
      break;
    case PutBack::kOneOfTwo:
      Write("index.html", "<p>one again</p>");
      break;
    case PutBack::kButAnotherFileDeleted:
      Write("css/site.css", revision1_.at("css/site.css"));
      Remove("index.html");
      break;
  }
  fake_.ClearRequests();
  auto engine = Engine();
  WatchRun run(*engine, root_);
  if (c.still_deleted.empty()) {
    ASSERT_TRUE(run.WaitFor("watching")) << ::testing::PrintToString(run.Statuses());
    EXPECT_EQ(run.Statuses(), (std::vector<std::string>{"published", "watching"}));
    EXPECT_EQ(run.Results().front().revision, 2);
    EXPECT_EQ(CurrentRevision(), 2);
    EXPECT_FALSE(HasControl());
    ASSERT_OK_AND_ASSIGN(LocalBaseline local, LoadBaseline(root_));
    EXPECT_EQ(local.state.baseline_revision, 2);
    EXPECT_EQ(local.manifest.hash(), localpublish::Scanner().Scan(root_)->manifest.hash());
    EXPECT_EQ(run.Stop().status, "stopped");
    return;
  }
  WatchResult parked = run.Join();
  EXPECT_EQ(parked.status, "deletion_confirmation_required");
  EXPECT_EQ(parked.deletion_paths, c.still_deleted);
  EXPECT_EQ(parked.deletion_count, static_cast<int>(c.still_deleted.size()));
  EXPECT_EQ(parked.deletion_hash, content::DeletionHash(c.still_deleted)->hash);
  EXPECT_EQ(parked.revision, 1);
  Journal journal = ReadJournal();
  EXPECT_EQ(journal.phase, JournalPhase::kWatchDeletionPending);
  EXPECT_EQ(journal.preserve_paths, c.still_deleted);
  EXPECT_EQ(journal.deletion_hash, parked.deletion_hash);
  EXPECT_EQ(Count("POST", "/changesets"), 0);
  EXPECT_EQ(CurrentRevision(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, WatchParkedDeletion, ::testing::ValuesIn(kPutBackCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace localsync::testing
