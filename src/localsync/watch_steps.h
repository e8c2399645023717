// The steps of one watch, shared by the watch engine's files: the entry and locked run
// (watch_engine.cc), the holder loop (watch_holder.cc), the snapshot publish (watch_publish.cc),
// deletion parking (watch_deletion.cc), journal recovery (watch_recovery.cc) and notify-only
// polling (watch_notify.cc). Private to the engine.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "credentialstore/records.h"
#include "localsync/control.h"
#include "localsync/journal.h"
#include "localsync/lock.h"
#include "localsync/state.h"
#include "localsync/watch_engine.h"
#include "localsync/watch_lease.h"

namespace localsync {

// How a locked run ended.
struct LockedWatchResult {
  WatchResult result;
  bool notify_only = false;        // may not or cannot hold the lease now: the watch polls
  bool lease_unavailable = false;  // with notify_only: the lease is held elsewhere
  LocalBaseline local;             // with notify_only: the baseline the run loaded
};

// The outcome of one reconcile; at most one of `terminal` and `published` has a status.
struct ReconcileResult {
  WatchResult terminal;   // the holder loop ends with it
  WatchResult published;  // a new revision; reported, and holding goes on
  LocalBaseline local;    // the baseline from now on
  bool retry = false;     // the scan did not complete: reconcile again after the quiet period
  bool unsafe = false;    // with retry: the scan met a link or another unsafe entry
};

// What recovery of a journaled operation gives; never both.
struct WatchRecoveryResult {
  WatchResult terminal;   // the run ends with it
  WatchResult published;  // a publish was completed; reported, and the run goes on
};

// What notify-only polling gives back: the final result, or a newly taken lock for a new run.
struct NotifyOnlyOutcome {
  WatchResult result;
  std::unique_ptr<WorkspaceLock> lock;
};

// A publish that ended published, with the baseline it wrote.
struct PublishedWatch {
  WatchResult result;
  LocalBaseline local;  // set only for "published"
  // No result: the folder changed after its scan, before the frozen copy held it whole. Nothing
  // was begun; reconcile again after the quiet period.
  bool retry = false;
  bool unsafe = false;  // with retry: a file of the scan is now a link or cannot be read
};

// Everything a holder loop works with.
struct HolderRun {
  const base::Context& holder;  // ends with the caller's context, a heartbeat failure or the run's end
  const base::Context& caller;
  std::string root;
  credentialstore::Installation installation;
  WatchLeaseTracker& tracker;
  Slot<WatchResult>& failures;
};

class WatchSteps {
 public:
  explicit WatchSteps(const WatchEngine& engine) : engine_(engine), options_(engine.options_) {}

  // Entry and locked run (watch_engine.cc).
  WatchResult Watch(const base::Context& ctx, const WatchRequest& request, const WatchEmitter& emit) const;
  LockedWatchResult RunLocked(const base::Context& ctx, const std::string& root,
                              const credentialstore::Installation& installation, const std::string& workspace_id,
                              const WatchEmitter& emit) const;
  // With the lease granted: the first scan, the history match, the directory watcher, then the
  // holder loop.
  WatchResult HoldLease(HolderRun& run, const LocalBaseline& local, const WatchEmitter& emit) const;
  // Empty when the service agrees with the local baseline.
  WatchResult ValidateRemoteBaseline(const base::Context& ctx, const apiclient::ArtifactSummary& summary,
                                     const LocalBaseline& local) const;
  WatchResult WatchParentTerminal(const std::string& root, const base::Context& ctx, WatchResult result) const;

  // The holder loop (watch_holder.cc).
  WatchResult RunHolder(HolderRun& run, LocalBaseline local, std::unique_ptr<DirectoryWatcher> watcher,
                        const WatchEmitter& emit) const;
  ReconcileResult Reconcile(const HolderRun& run, const LocalBaseline& local) const;
  WatchResult WatchOperationTerminal(const HolderRun& run, WatchResult result) const;

  // The snapshot publish (watch_publish.cc).
  PublishedWatch PublishWatchSnapshot(const base::Context& ctx, const credentialstore::Installation& installation,
                                      const LocalBaseline& local, const localpublish::Snapshot& snapshot,
                                      WatchLeaseTracker& tracker) const;
  // Sends the frozen copy's files from the staging tree (`frozen` is its scan).
  PublishedWatch ExecuteWatchMutation(const base::Context& ctx, const Control& control, Journal journal,
                                      const localpublish::Snapshot& frozen,
                                      const credentialstore::Installation& installation,
                                      WatchLeaseTracker* tracker) const;
  WatchResult RevalidateWatchPrepared(const base::Context& ctx, const Control& control, const Journal& journal,
                                      WatchLeaseTracker* tracker) const;
  PublishedWatch FinishWatchMutation(const Control& control, Journal journal, const content::Manifest& frozen,
                                     const credentialstore::Installation& installation,
                                     const apiclient::CommitResult& committed) const;
  // "op_" and "ck_", each followed by 22 base64url characters of fresh random bytes.
  base::Result<std::pair<std::string, std::string>> NewWatchOperation() const;
  bool ReplayDeadlineAvailable(const Journal& journal) const;

  // Deletion parking (watch_deletion.cc).
  // What the history says of the folder's files beside a baseline the service still holds as
  // its current revision: empty to go on (nothing asked when the content is the baseline's),
  // "baseline_stale" when the folder is an older revision put back, "pull_required" when it
  // matches a newer one; or the service's error.
  base::Result<WatchResult> MatchHistory(const base::Context& ctx, const LocalBaseline& local,
                                              const content::Manifest& current) const;
  WatchResult PrepareWatchDeletion(const base::Context& ctx, const credentialstore::Installation& installation,
                                   const LocalBaseline& local, const localpublish::Snapshot& snapshot,
                                   const std::vector<std::string>& deleted) const;

  // Journal recovery (watch_recovery.cc).
  WatchRecoveryResult RecoverWatch(const base::Context& ctx, const std::string& root,
                                   const credentialstore::Installation& installation,
                                   const std::string& workspace_id) const;

  // Notify-only polling (watch_notify.cc).
  NotifyOnlyOutcome RunNotifyOnly(const base::Context& ctx, const LocalBaseline& local,
                                  std::chrono::nanoseconds holder_retry_delay) const;
  std::chrono::nanoseconds Jitter(std::chrono::nanoseconds delay) const;

  // Whether the test hook stops the watch at `checkpoint` (watch_engine.cc).
  bool Stopped(std::string_view checkpoint) const;

  const base::Clock& clock() const { return *options_.clock; }
  WatchAPI& api() const { return *options_.api; }
  const WatchTimings& timings() const { return options_.timings; }
  const std::string& origin() const { return options_.server_origin; }

 private:
  // A parked deletion whose state is still the journal's, against the folder as it is now.
  WatchRecoveryResult RecheckParkedDeletion(const Control& control, Journal journal, const LocalBaseline& local) const;
  WatchRecoveryResult RecoverPreparedWatch(const base::Context& ctx, const Control& control, Journal journal,
                                           const localpublish::Snapshot& frozen,
                                           const credentialstore::Installation& installation) const;
  WatchRecoveryResult RecoverCommittedWatch(const Control& control, const Journal& journal,
                                            const content::Manifest& frozen,
                                            const credentialstore::Installation& installation) const;
  // Reads `count` bytes of the engine's random source under its mutex.
  base::Result<encoding::Bytes> RandomBytes(std::size_t count) const;

  const WatchEngine& engine_;
  const WatchEngineOptions& options_;
};

// The paths of the base manifest missing from the current one, compared as bytes, sorted.
std::vector<std::string> DeletedPaths(const content::Manifest& base, const content::Manifest& current);
// What a parked deletion reports: the baseline's slug and revision, the count and hash of all the
// deleted paths and the first of them (sorted); the counts of files are the caller's to fill.
WatchResult ParkedDeletion(const std::string& slug, std::int64_t revision, const std::vector<std::string>& deleted,
                           const std::string& deletion_hash);
// Whether an unfinished watch operation exists beside the root, or its control directory cannot
// be read: anything but no control directory or a parked deletion.
bool PendingWatchMutation(const std::string& root);
// What a watch its caller stopped reports, by what it leaves beside the root: nothing pending (no
// control directory, a parked deletion) is a plain stop; the watch's own publish is a stop the
// next watch finishes (kStoppedPublishPending); anything else, or a control directory that
// cannot be read, needs a recovery.
WatchStatus StoppedWatchStatus(const std::string& root);
// A journal's replay deadline: the lease's end plus six days, in UTC.
std::string ReplayDeadlineText(const apiclient::Lease& lease);
// The lease condition a journal names.
apiclient::LeaseCondition JournalLeaseCondition(const Journal& journal);
// Whether a state is the one a journal was written for (origin, artifact, workspace, device,
// base revision).
bool StateMatchesJournal(const State& state, const Journal& journal);

}  // namespace localsync
