// The watch's entry and its locked runs: who is asking, which workspace to lock, the settling of
// an earlier watch operation, the local baseline against the service, the lease, and then the
// holder loop; or, when the lease cannot be held now, polling until it can.
#include "localsync/watch_engine.h"

#include <algorithm>

#include "localpublish/workspace_identity.h"
#include "localsync/completed_form.h"
#include "localsync/control_cleanup.h"
#include "localsync/errors.h"
#include "localsync/journal_validators.h"
#include "localsync/native_policy.h"
#include "localsync/pull_engine.h"
#include "localsync/unreadable_journal.h"
#include "localsync/watch_steps.h"
#include "platform/fs.h"

namespace localsync {
namespace {

// The folder made absolute and clean with every link resolved; it must be a real directory.
base::Result<Control> ResolveWatchRoot(std::string_view value) {
  if (value.empty()) return kErrControlUnavailable;
  std::string absolute(value);
  if (!Policy().IsAbsolute(absolute)) {
    auto cwd = platform::WorkingDirectory();
    if (!cwd.ok()) return kErrControlUnavailable;
    absolute = Policy().Join({*cwd, absolute});
  }
  auto resolved = platform::RealPath(Policy().Clean(absolute));
  if (!resolved.ok()) return kErrControlUnavailable;
  std::string root = Policy().Clean(*resolved);
  auto info = platform::Lstat(root);
  if (!info.ok() || !platform::IsRealDirectory(*info)) return kErrControlUnavailable;
  return ResolveControl(root);
}

// The workspace id to lock, from the journal of a pending operation or else from the state.
// Empty, with the early result, when neither can be trusted.
std::string LoadWorkspaceHint(const std::string& origin, const std::string& root, const Control& control,
                              const credentialstore::Installation& installation, WatchResult& early) {
  const std::string device_id = installation.device_id.String();
  if (auto names = CheckOwnFolder(control); !names.ok()) {
    early = WatchControlFailure(names.error(), control.root);
    return {};
  }
  if (auto displaced = CheckDisplacedControl(control); !displaced.ok()) {
    early = WatchControlFailure(displaced.error(), control.root);
    return {};
  }
  auto exists = PathExists(control.path);
  if (!exists.ok()) {
    early = NewWatchResult(WatchStatus::kRecoveryRequired);
    return {};
  }
  // An unreadable journal names no workspace: the folder's state does, and the locked run sets
  // the journal aside.
  if (*exists && !JournalUnreadable(control)) {
    auto existing = ExistingControl(root);
    auto journal = existing.ok() ? LoadJournal(*existing) : base::Result<Journal>(existing.error());
    if (!journal.ok() || journal->server_origin != origin || journal->device_id != device_id ||
        journal->workspace_id == kNilUUID) {
      early = NewWatchResult(WatchStatus::kRecoveryRequired);
      return {};
    }
    return journal->workspace_id;
  }
  auto local = LoadBaseline(root);
  if (!local.ok() || local->state.server_origin != origin || local->state.device_id != device_id) {
    early = NewWatchResult(WatchStatus::kLocalStateInvalid);
    return {};
  }
  return local->state.workspace_id;
}

// A locked run that ends the watch with `result`.
LockedWatchResult Ends(WatchResult result) { return {std::move(result), false, false, {}}; }
// A locked run after which the watch polls.
LockedWatchResult PollsWith(const LocalBaseline& local, bool lease_unavailable) {
  return {ResultFromLocal(WatchStatus::kNotifyOnly, local), true, lease_unavailable, local};
}

template <class D>
D Positive(D given, D fallback) {
  return given > D::zero() ? given : fallback;
}

}  // namespace

base::Result<std::unique_ptr<WatchEngine>> NewWatchEngine(WatchEngineOptions options) {
  if (!CanonicalOrigin(options.server_origin) || options.api == nullptr || options.credentials == nullptr) {
    return kErrInvalidWatchOptions;
  }
  if (!options.locks) {
    ASSIGN_OR_RETURN(options.locks, NewDefaultLockManager());
  }
  if (options.scanner == nullptr) options.scanner = std::make_shared<localpublish::Scanner>();
  if (options.watchers == nullptr) options.watchers = std::make_shared<FSNotifyWatcherFactory>();
  if (options.random == nullptr) options.random = &crypto::SystemRandom();
  if (options.clock == nullptr) options.clock = &base::SystemClock();
  const WatchTimings defaults;
  WatchTimings& t = options.timings;
  t.event_silence = Positive(t.event_silence, defaults.event_silence);
  t.reconcile_interval = Positive(t.reconcile_interval, defaults.reconcile_interval);
  t.heartbeat_interval = Positive(t.heartbeat_interval, defaults.heartbeat_interval);
  t.heartbeat_retry = Positive(t.heartbeat_retry, defaults.heartbeat_retry);
  t.heartbeat_safety = Positive(t.heartbeat_safety, defaults.heartbeat_safety);
  t.notify_poll = Positive(t.notify_poll, defaults.notify_poll);
  t.notify_retry_max = Positive(t.notify_retry_max, defaults.notify_retry_max);
  return std::unique_ptr<WatchEngine>(new WatchEngine(std::move(options)));
}

WatchResult WatchEngine::Watch(const base::Context& ctx, const WatchRequest& request, const WatchEmitter& emit) const {
  return WatchSteps(*this).Watch(ctx, request, emit);
}

WatchResult WatchSteps::Watch(const base::Context& ctx, const WatchRequest& request, const WatchEmitter& given) const {
  const WatchEmitter emit = given ? given : [](const WatchResult&) {};
  // Every end is reported as it happens, save the end the caller asked for: a plain stop is only
  // returned, and the caller says it when nothing else was said. A stop that leaves the watch's
  // publish for the next watch to finish is said, so that the person learns it.
  auto end = [&](WatchResult result) {
    if (result != NewWatchResult(WatchStatus::kStopped)) emit(result);
    return result;
  };
  auto control = ResolveWatchRoot(request.workspace_root);
  if (!control.ok()) return end(NewWatchResult(WatchStatus::kWorkspaceControlUnavailable));
  const std::string root = control->root;
  auto installation = credentialstore::LoadInstallationForCurrentDevice(ctx, *options_.credentials);
  if (!installation.ok()) return end(NewWatchResult(WatchStatus::kAuthenticationRequired));
  WatchResult early;
  const std::string workspace_id = LoadWorkspaceHint(origin(), root, *control, *installation, early);
  if (!early.empty()) return end(early);
  auto lock = options_.locks->Acquire(origin(), workspace_id);
  if (!lock.ok()) return end(WatchLockFailure(lock.error()));

  std::unique_ptr<WorkspaceLock> held = std::move(lock).value();
  std::chrono::nanoseconds holder_retry{0};
  bool notify_only_emitted = false;
  while (true) {
    LockedWatchResult run = RunLocked(ctx, root, *installation, workspace_id, emit);
    // Nothing is held while polling; a failed unlock leaves a lock the process's end releases.
    base::ConsumeError(held->Close());
    held.reset();
    if (!run.notify_only) return end(WatchParentTerminal(root, ctx, run.result));
    if (!notify_only_emitted) emit(run.result);
    notify_only_emitted = true;
    holder_retry = !run.lease_unavailable ? std::chrono::nanoseconds::zero()
                   : holder_retry == std::chrono::nanoseconds::zero()
                       ? timings().notify_poll
                       : std::min(holder_retry * 2, timings().notify_retry_max);
    NotifyOnlyOutcome polled = RunNotifyOnly(ctx, run.local, holder_retry);
    if (!polled.lock) return end(polled.result);
    held = std::move(polled.lock);
  }
}

LockedWatchResult WatchSteps::RunLocked(const base::Context& ctx, const std::string& root,
                                        const credentialstore::Installation& installation,
                                        const std::string& workspace_id, const WatchEmitter& emit) const {
  auto ended = [](WatchStatus status) { return Ends(NewWatchResult(status)); };
  if (ctx.Done()) return ended(WatchStatus::kStopped);
  auto control = ResolveControl(root);
  if (!control.ok()) return ended(WatchStatus::kRecoveryRequired);
  if (auto residue = CleanupCompletedResidue(*control); !residue.ok()) {
    const base::Error& e = residue.error();
    return Ends(e.Is(kErrControlUnavailable) || e.Is(kErrRecoveryRequired)
                    ? WatchControlFailure(e, root)
                    : NewWatchResult(WatchStatus::kRecoveryRequired));
  }
  WatchRecoveryResult recovered = RecoverWatch(ctx, root, installation, workspace_id);
  if (!recovered.terminal.empty()) return Ends(recovered.terminal);
  if (!recovered.published.empty()) emit(recovered.published);

  auto local = LoadBaseline(root);
  if (!local.ok() || local->state.server_origin != origin() ||
      local->state.device_id != installation.device_id.String() || local->state.workspace_id != workspace_id) {
    return ended(WatchStatus::kLocalStateInvalid);
  }
  if (auto preflight = PreflightControl(root); !preflight.ok()) return Ends(WatchControlFailure(preflight.error(), root));
  const std::string& slug = local->state.artifact_slug;
  auto summary = api().GetArtifact(ctx, slug);
  if (!summary.ok()) return Ends(WatchAPIFailure(summary.error()));
  if (!apiclient::AtLeast(summary->permission, apiclient::Permission::kEditor)) {
    return PollsWith(*local, false);
  }
  if (WatchResult r = ValidateRemoteBaseline(ctx, *summary, *local); !r.empty()) return Ends(r);
  const uuid::UUID workspace = UUIDOf(workspace_id);
  auto granted = api().AcquireLease(ctx, slug, workspace);
  if (!granted.ok()) {
    if (APIErrorCode(granted.error()) == "lease_unavailable") {
      return PollsWith(*local, true);
    }
    return Ends(WatchAPIFailure(granted.error()));
  }
  HeldLease lease = ObserveLease(clock(), *granted);
  if (!UsableLease(clock(), lease)) {
    // Such a lease cannot be worked under, but one the service named is still held there until
    // it lapses; the release does nothing for a lease without an id or epoch.
    ReleaseWatchLease(api(), slug, {workspace, granted->id, granted->epoch});
    return ended(WatchStatus::kServerUnavailable);
  }

  WatchLeaseTracker tracker(api(), slug, workspace, lease, clock());
  const apiclient::LeaseCondition condition = tracker.Condition();
  const base::Context holder = ctx.WithCancel();
  WatchResult result;
  {
    LeaseHeartbeat heartbeat(holder, tracker, clock(), timings());
    HolderRun run{holder, ctx, root, installation, tracker, heartbeat.failures()};
    result = HoldLease(run, *local, emit);
    // The lease goes back first; then the heartbeat is cancelled and joined, and a renewal still
    // in flight is discarded. A publish left pending keeps the lease, so that the next start can
    // send its request again under it; unclaimed, it ends on the service at its expiry.
    if (!PendingWatchMutation(root)) ReleaseWatchLease(api(), slug, condition);
  }
  return Ends(result);
}

WatchResult WatchSteps::HoldLease(HolderRun& run, const LocalBaseline& local, const WatchEmitter& emit) const {
  // Only the manifest is looked at: the files' bytes go at once, not kept for the watch's life.
  content::Manifest scanned;
  {
    auto snapshot = options_.scanner->ScanDigests(run.root);
    if (!snapshot.ok() || snapshot->root != run.root ||
        snapshot->identity != localpublish::WorkspaceIdentity(run.root)) {
      return NewWatchResult(WatchStatus::kLocalStateInvalid);
    }
    scanned = std::move(snapshot->manifest);
  }
  const WatchResult interrupted = NewWatchResult(WatchStatus::kServerUnavailable);
  if (run.holder.Done()) return WatchOperationTerminal(run, interrupted);
  // The service holds the baseline as its current revision (checked before the lease was taken):
  // what changed while no watch ran is the initial reconcile's to publish or park, unless the
  // history knows the folder as an older revision put back, or a newer one.
  auto matched = MatchHistory(run.holder, local, scanned);
  if (!matched.ok()) return WatchOperationTerminal(run, WatchAPIFailure(matched.error()));
  if (run.holder.Done()) return WatchOperationTerminal(run, interrupted);
  if (!matched->empty()) return *matched;
  auto watcher = options_.watchers->New(run.root);
  if (!watcher.ok()) return NewWatchResult(WatchStatus::kWorkspaceControlUnavailable);
  return RunHolder(run, local, std::move(watcher).value(), emit);
}

WatchResult WatchSteps::ValidateRemoteBaseline(const base::Context& ctx, const apiclient::ArtifactSummary& summary,
                                               const LocalBaseline& local) const {
  const State& state = local.state;
  if (summary.public_slug != state.artifact_slug) return NewWatchResult(WatchStatus::kTargetUnavailable);
  if (state.baseline_revision < summary.current_revision) return ResultFromLocal(WatchStatus::kPullRequired, local);
  if (state.baseline_revision > summary.current_revision) return NewWatchResult(WatchStatus::kLocalStateInvalid);
  const uuid::UUID workspace_id = UUIDOf(state.workspace_id);
  auto workspace = api().GetWorkspace(ctx, state.artifact_slug, workspace_id);
  if (!workspace.ok()) return WatchAPIFailure(workspace.error());
  if (workspace->id != workspace_id) return NewWatchResult(WatchStatus::kTargetUnavailable);
  if (!workspace->last_synced_revision || *workspace->last_synced_revision < summary.current_revision) {
    return ResultFromLocal(WatchStatus::kPullRequired, local);
  }
  if (*workspace->last_synced_revision > summary.current_revision) {
    return NewWatchResult(WatchStatus::kLocalStateInvalid);
  }
  auto manifest = api().GetManifest(ctx, state.artifact_slug, summary.current_revision);
  if (!manifest.ok()) return WatchAPIFailure(manifest.error());
  if (manifest->revision != state.baseline_revision || manifest->manifest.hash() != local.manifest.hash() ||
      manifest->manifest.files() != local.manifest.files()) {
    return NewWatchResult(WatchStatus::kLocalStateInvalid);
  }
  return {};
}

WatchResult WatchSteps::WatchParentTerminal(const std::string& root, const base::Context& ctx,
                                            WatchResult result) const {
  if (!ctx.Done()) return result;
  return NewWatchResult(StoppedWatchStatus(root));
}

bool WatchSteps::Stopped([[maybe_unused]] std::string_view checkpoint) const {
#if defined(MORVANE_TEST_HOOKS)
  return options_.fault && !options_.fault(checkpoint).ok();
#else
  return false;
#endif
}

base::Result<encoding::Bytes> WatchSteps::RandomBytes(std::size_t count) const {
  std::lock_guard lock(engine_.random_mu_);
  return crypto::RandomBytes(*options_.random, count);
}

}  // namespace localsync
