// artifact_commit_submit_task_update: carries a confirmed update forward from the stage its record
// holds: confirm, publish the staged files as an artifact revision (when the update carries
// them), then send the update under the operation's idempotency key. The record is written
// before each step is taken and again after it succeeds, so a later commit (in this process or
// after a restart) resumes there; an update request whose outcome is unknown goes out again,
// under the same key, with each later commit until the service answers it, for a bounded number
// of rounds, and is never called unpublished: an operation that cannot learn it ends saying the
// update may be published and where to look. Commits of one operation in one process share one
// running attempt; across processes the per-operation lock serialises them. The coordinator's
// mutex is held only around memory, never across a request, a record write or the lock wait.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "credentialstore/records.h"
#include "mcpserver/answer_words.h"
#include "mcpserver/updates/coordinator.h"
#include "publicslug/publicslug.h"

namespace mcpserver::updates {

// One running commit of an operation. `output` is stored under the coordinator's mutex before
// `done` is signalled; the signal has a lock of its own, so that a waiter can also be woken by
// its own call's cancellation.
struct TaskUpdateCommitAttempt {
  CommitSubmitTaskUpdateOutput output;  // guarded by the coordinator's mutex

  void Signal() {
    {
      std::lock_guard lock(signal_mu);
      done = true;
    }
    signal.notify_all();
  }
  void Wake() {
    { std::lock_guard lock(signal_mu); }
    signal.notify_all();
  }
  // Waits until the attempt is done or `ctx` is; answers whether the attempt is done.
  bool Wait(const base::Context& ctx) {
    base::Context::Registration woken = ctx.OnCancel([this] { Wake(); });
    std::unique_lock lock(signal_mu);
    auto finished = [&] { return done || ctx.Done(); };
    if (std::optional<base::Context::Clock::time_point> deadline = ctx.Deadline()) {
      signal.wait_until(lock, *deadline, finished);
    } else {
      signal.wait(lock, finished);
    }
    return done;
  }

  std::mutex signal_mu;
  std::condition_variable signal;
  bool done = false;  // guarded by signal_mu
};

namespace {

struct Outcome {
  std::string_view status;
  std::string_view next_action;
  std::string_view message;
};

constexpr std::string_view kRetry = "retry_commit_task_update";
constexpr std::string_view kStop = "stop_terminal";

constexpr Outcome kPrepareRequired{"prepare_required", kStop, "请重新准备并确认这次成果树更新。"};
constexpr Outcome kConfirmationExpired{"prepare_required", kStop, "这次更新确认已过期，请重新准备。"};
constexpr Outcome kLockBusy{"service_unavailable", kRetry, "更新恢复记录正被另一进程处理，请用同一操作重试。"};
constexpr Outcome kReloadFailed{"prepare_required", kStop, "更新恢复记录不可用，请重新准备并确认。"};
constexpr Outcome kRetryLimit{"retry_limit_reached", kStop, "这次更新的自动恢复次数已用尽。"};
constexpr Outcome kConfirmWriteFailed{"service_unavailable", kRetry, "更新恢复记录暂时无法确认，请用同一操作重试。"};
constexpr Outcome kIdentityChanged{"prepare_required", kStop, "当前身份已变化，请重新准备。"};
// The task differs from the one the person confirmed the update against; an update this process
// sent to the task since counts, so that two updates confirmed together give the same answers
// whichever commit comes first and however close together.
constexpr Outcome kTaskChanged{"task_version_changed", "get_task_context",
                               "任务在准备这次更新之后已经变化（本程序先发出的另一条更新也算）；请重新读取任务，再重新准备这次更新。"};
constexpr Outcome kSnapshotWriteFailed{"service_unavailable", kRetry,
                                       "文件快照已冻结，但恢复记录暂时无法写入；请用同一操作重试。"};
constexpr Outcome kPendingWriteFailed{"service_unavailable", kRetry,
                                      "更新恢复记录暂时无法写入，尚未发送更新；请用同一操作重试。"};
constexpr Outcome kPublished{"published", "task_update_published", "更新已发布到成果树"};
// A commit that stopped waiting for the attempt already running: that attempt goes on, and the
// same operation committed again answers its outcome.
constexpr Outcome kWaitCancelled{"service_unavailable", kRetry, "这次等待已取消，更新仍在处理；请用同一操作重试。"};
// A commit whose call was cancelled or ran out of time before it sent anything: the record stays
// at its stage, and the same operation committed again goes on from there.
constexpr Outcome kCallEnded{"service_unavailable", kRetry, "这次提交已取消，尚未发送更新；请用同一操作重试。"};
// An update request that went out unanswered, which no commit can settle any more: the service
// refused the request sent again, or the person who confirmed it is no longer the one signed
// in, or the rounds or the operation's time ran out. It is never sent again.
constexpr Outcome kEndedUnknown{kOutcomeUnknown, "get_task_context",
                                "这次更新可能已经发布，但结果无法确认，不会再自动发送；请先读取任务，在成果树中查找这次更新，没有找到再重新准备。"};
// A record that can no longer be read may have recorded an update request already sent.
constexpr Outcome kRecordUnreadable{"prepare_required", kStop,
                                    "更新恢复记录无法读取，无法确认这次更新是否已经发布；请先查看任务成果树，确认没有发布后再重新准备。"};
// The status of these two is the snapshot publish's own.
constexpr std::string_view kSnapshotKept = "文件快照尚未完成发布；当前操作已保留。";
constexpr std::string_view kSnapshotEnded = "文件快照未能发布，当前操作已结束。";
// And of these three, the service's: a context read that may pass, and a read or an update
// request refused (an update request only the first time it is sent: nothing of it is on the
// service).
constexpr std::string_view kReadUncertain = "暂时无法读取任务，尚未发送更新；请用同一操作重试。";
constexpr std::string_view kRequestFailed = "这次更新未能发布；不会改换父节点或更新类型。";
// And of this one: an update request that went out unanswered, its outcome still unknown.
constexpr std::string_view kOutcomeOpen = "这次更新可能已经发布，结果暂时无法确认；请用同一操作重试。";

CommitSubmitTaskUpdateOutput Output(std::string_view status, std::string_view next_action, std::string_view message) {
  CommitSubmitTaskUpdateOutput out;
  out.status = std::string(status);
  out.next_action = std::string(next_action);
  out.message = std::string(message);
  return out;
}
CommitSubmitTaskUpdateOutput Output(const Outcome& o) { return Output(o.status, o.next_action, o.message); }

// The task an operation updates, as the count of updates sent keeps it.
std::string TaskKey(const PreparedTaskUpdateSubmit& op) {
  return op.input.team_id.String() + "/" + op.input.task_public_id;
}

// Whether a snapshot publish that ended so may pass on the next commit: the service did not answer
// for sure, this process ran out of descriptors for a request, or the workspace, the lease or the
// credential store was busy for a moment.
bool Passing(std::string_view status) {
  return status == "server_unavailable" || status == "service_unavailable" || status == kRetryable.status ||
         status == "workspace_busy" || status == "lease_unavailable" || status == "credential_store_unavailable";
}

// The commit's private copy of the operation, taken right after the confirmation step; every
// later step reads it, never the shared operation.
struct CommitSnapshot {
  TaskInstallationBinding installation;
  std::string workspace_identity;
  task::TaskUpdatePublishInput input;
  task::TaskResource observed_task;
  std::string source_set_id;
  std::string manifest_hash;
  std::string publish_target;
  std::string publish_title;
  std::int64_t file_count = 0;
  std::int64_t total_bytes = 0;
  std::optional<task::TaskUpdateSnapshotInput> published_snapshot;
  bool mutation_attempted = false;
};

CommitSnapshot SnapshotOf(const PreparedTaskUpdateSubmit& op) {
  CommitSnapshot s;
  s.installation = op.installation;
  s.workspace_identity = op.workspace_identity;
  s.input = op.input;
  s.input.idempotency_key = op.idempotency_key;
  s.observed_task = op.observed_task;
  s.source_set_id = op.source_set_id;
  s.manifest_hash = op.manifest_hash;
  s.publish_target = op.publish_target;
  s.publish_title = op.publish_title;
  s.file_count = op.file_count;
  s.total_bytes = op.total_bytes;
  s.published_snapshot = op.published_snapshot;
  s.mutation_attempted = op.mutation_attempted;
  return s;
}

// What the snapshot publish ended with; a revision only when it was published.
struct SnapshotPublish {
  std::string status;
  std::string artifact_slug;
  std::int64_t revision = 0;

  bool published() const {
    return !artifact_slug.empty() && revision > 0 && (status == "published" || status == "local_state_recovery_required");
  }
};

bool ExactAnswer(const publish::PreparePublishFilesOutput& answer, const CommitSnapshot& s) {
  return answer.source_set_id == s.source_set_id && answer.manifest_hash == s.manifest_hash &&
         answer.file_count == s.file_count && answer.total_bytes == s.total_bytes;
}

// Publishes the operation's source set as a new artifact revision, or finds the revision an
// earlier publish of the same set made. `publisher` is this commit's own twin of the private
// publish coordinator, so the publish committed is the one prepared here.
SnapshotPublish PublishSnapshot(const base::Context& ctx, publish::PublishCoordinator& publisher,
                                const std::string& host, const CommitSnapshot& s) {
  publish::PreparePublishFilesInput request;
  request.source_set_id = s.source_set_id;
  request.target = s.publish_target;
  publish::PreparePublishFilesOutput answer = publisher.PrepareFiles(ctx, request);
  localpublish::ManagedFileStager* stager = publisher.managed().get();
  if (stager != nullptr && (answer.status == "source_set_expired" || answer.status == "invalid_source_set")) {
    // Bring the set back for the binding it was staged under; a set whose files changed since is
    // never used.
    std::vector<localpublish::ManagedSourceSetBinding> candidates;
    candidates.push_back({host, s.workspace_identity});
    if (std::optional<localpublish::ManagedSourceSetBinding> app = publisher.TaskAppPublishBinding(ctx);
        app && (app->host != host || app->workspace_identity != s.workspace_identity)) {
      candidates.push_back(std::move(*app));
    }
    for (const localpublish::ManagedSourceSetBinding& candidate : candidates) {
      base::Result<localpublish::ManagedSourceSet> set = stager->Reactivate(s.source_set_id, candidate);
      if (set.ok() && set->manifest.hash() == s.manifest_hash) {
        answer = publisher.PrepareFiles(ctx, request);
        break;
      }
    }
  }
  const bool exact = ExactAnswer(answer, s);
  if (exact && answer.status == "publish_recovered" &&
      publicslug::DecodeWithPrefix("a_", answer.target.artifact_slug).ok() && answer.target.base_revision > 0) {
    return {"published", answer.target.artifact_slug, answer.target.base_revision};
  }
  if (exact && answer.status == "prepared" && answer.target.status == s.publish_target &&
      answer.target.title == s.publish_title) {
    publish::CommitPublishInput commit{s.manifest_hash, s.publish_target, s.publish_title, s.source_set_id};
    publish::CommitPublishOutput committed = publisher.Commit(ctx, commit);
    return {committed.status, committed.artifact_slug, committed.revision};
  }
  // A prepare that met a failure that may pass (the recovery of the set's own interrupted publish
  // among them) says nothing of the set's files: the next commit asks again.
  if (Passing(answer.status)) return {answer.status, {}, 0};
  return {exact && !answer.status.empty() ? answer.status : std::string("manifest_changed"), {}, 0};
}

}  // namespace

CommitSubmitTaskUpdateOutput UpdateCoordinator::CommitSubmit(const base::Context& ctx,
                                                             const CommitSubmitTaskUpdateInput& in) {
  base::Result<std::shared_ptr<PreparedTaskUpdateSubmit>> resolved =
      journal_.Resolve(in.operation_token, in.confirmation_hash, in.idempotency_key);
  if (!resolved.ok()) return Output(journal_.Damaged(in.confirmation_hash) ? kRecordUnreadable : kPrepareRequired);
  std::shared_ptr<PreparedTaskUpdateSubmit> op = std::move(resolved).value();
  std::shared_ptr<TaskUpdateCommitAttempt> attempt;
  {
    std::unique_lock lock(mu_);
    if (!TaskUpdateOperationTokenMatches(op.get(), in.operation_token) ||
        !TaskConfirmationMatches(op->hash, in.confirmation_hash) || op->idempotency_key != in.idempotency_key) {
      return Output(kPrepareRequired);
    }
    if (op->result) return *op->result;
    if (TaskUpdateEndedUnknown(*op)) return Output(kEndedUnknown);
    if (TaskUpdateOperationExpired(*op, journal_.Now()) && !TaskUpdateOutcomeUnknown(*op)) {
      lock.unlock();
      // The operation has lapsed either way; a file left behind goes at the next clean-up.
      base::ConsumeError(journal_.Remove(op->hash));
      return Output(kConfirmationExpired);
    }
    if (op->active_attempt != nullptr) {
      std::shared_ptr<TaskUpdateCommitAttempt> running = op->active_attempt;
      lock.unlock();
      if (!running->Wait(ctx)) return Output(kWaitCancelled);
      lock.lock();
      return running->output;
    }
    attempt = std::make_shared<TaskUpdateCommitAttempt>();
    op->active_attempt = attempt;
  }
  base::Result<std::unique_ptr<localsync::WorkspaceLock>> held = journal_.AcquireLock(ctx, op->hash);
  if (!held.ok()) return FinishCommit(*op, *attempt, Output(ctx.Done() ? kCallEnded : kLockBusy));
  CommitSubmitTaskUpdateOutput out = CommitLocked(ctx, in, op);
  return FinishCommit(*op, *attempt, std::move(out));
}

CommitSubmitTaskUpdateOutput UpdateCoordinator::CommitLocked(const base::Context& ctx,
                                                             const CommitSubmitTaskUpdateInput& in,
                                                             const std::shared_ptr<PreparedTaskUpdateSubmit>& op) {
  // Every step until the update request leaves the record as it is when the call has ended: a
  // cancelled commit is no failure of the operation.
  if (ctx.Done()) return Output(kCallEnded);
  base::Result<std::shared_ptr<PreparedTaskUpdateSubmit>> reloaded =
      journal_.Reload(in.operation_token, in.confirmation_hash, in.idempotency_key);
  if (!reloaded.ok()) {
    bool sent = false;
    {
      std::lock_guard lock(mu_);
      sent = op->mutation_attempted;
    }
    return Output(sent || journal_.Damaged(in.confirmation_hash) ? kRecordUnreadable : kReloadFailed);
  }
  CommitSnapshot snapshot;
  std::string stage;
  std::int64_t retry_count = 0;
  bool confirmed = false;
  // A lapsed operation whose request may have reached the service: the request is sent once
  // more under its key, only to learn the outcome; unless the service answers it, the operation
  // ends.
  bool settling = false;
  {
    std::unique_lock lock(mu_);
    std::string token = std::move(op->token);
    std::shared_ptr<TaskUpdateCommitAttempt> active = std::move(op->active_attempt);
    const int rounds = op->unknown_rounds;
    const std::uint64_t updates_sent_before = op->updates_sent_before;
    *op = **reloaded;
    op->token = std::move(token);
    op->active_attempt = std::move(active);
    op->unknown_rounds = rounds;
    op->updates_sent_before = updates_sent_before;
    if (op->result) return *op->result;
    if (TaskUpdateEndedUnknown(*op)) return Output(kEndedUnknown);
    if (TaskUpdateOperationExpired(*op, journal_.Now())) {
      if (!TaskUpdateOutcomeUnknown(*op)) {
        lock.unlock();
        // As in CommitSubmit: the operation has lapsed whatever the removal gives.
        base::ConsumeError(journal_.Remove(op->hash));
        return Output(kConfirmationExpired);
      }
      settling = true;
    }
    // An update request that may have reached the service is sent again by every commit, under
    // the operation's key: only the service's answer settles it, and the key keeps a resend from
    // making a second update.
    if (!settling && !TaskUpdateOutcomeUnknown(*op) && op->confirmed && op->retry_count > 0) {
      return Output(kRetryLimit);
    }
    stage = op->stage;
    retry_count = op->retry_count;
    confirmed = op->confirmed;
    if (settling) {
      // Nothing to count: the request is the one already sent.
    } else if (op->confirmed) {
      op->retry_count = 1;  // this commit is a recovery of the request sent
    } else {
      op->confirmed = true;
    }
    if (op->stage == update_stage::kPrepared) op->stage = std::string(update_stage::kConfirmed);
    snapshot = SnapshotOf(*op);
  }
  // The call ended before this attempt sent its request: the allowance it took goes back, and
  // the answer says what an earlier attempt may have sent.
  auto ended = [&] {
    if (settling) return Output("service_unavailable", kRetry, kOutcomeOpen);
    if (confirmed) {
      {
        std::lock_guard lock(mu_);
        op->retry_count = retry_count;
      }
      base::ConsumeError(PersistStage(op));
    }
    return snapshot.mutation_attempted ? Output("service_unavailable", kRetry, kOutcomeOpen) : Output(kCallEnded);
  };
  if (!settling && !PersistStage(op).ok()) {
    std::lock_guard lock(mu_);
    op->stage = stage;
    op->confirmed = confirmed;
    op->retry_count = retry_count;
    return Output(kConfirmWriteFailed);
  }

  Authenticated auth = AuthenticatedClient(ctx);
  if (!auth.client || !SameTaskInstallation(BindTaskInstallation(auth.installation), snapshot.installation)) {
    if (ctx.Done()) return ended();
    if (snapshot.mutation_attempted) {
      // Nothing goes out now. A store that cannot be read at the moment may be readable at the
      // next commit; another sign-in can never send the request as the person who confirmed it.
      const bool store = !auth.client && auth.status == "credential_store_unavailable";
      return OutcomeStillUnknown(op, auth.status, store && !settling);
    }
    return StopCommit(op, Output(kIdentityChanged));
  }
  const apiclient::Client& client = *auth.client;

  if (!snapshot.mutation_attempted) {
    base::Result<task::TaskContextPage> page =
        ReadTaskContext(ctx, client, snapshot.input.team_id, snapshot.input.task_public_id);
    if (!page.ok()) return ctx.Done() ? ended() : CommitError(op, page.error());
    bool sibling = false;
    {
      std::lock_guard lock(mu_);
      sibling = SiblingUpdateSent(*op, false);
    }
    if (sibling || !EqualTaskResource(page->task, snapshot.observed_task)) return StopCommit(op, Output(kTaskChanged));
  }

  if (!snapshot.source_set_id.empty() && !snapshot.published_snapshot) {
    const std::string host = options_.host ? std::string(credentialstore::ToString(*options_.host)) : std::string();
    const SnapshotPublish published = PublishSnapshot(ctx, *options_.submit_publish->Twin(), host, snapshot);
    if (!published.published()) {
      // An interrupted publish is finished or replayed from its own journal by the next prepare
      // of the set, so the record is left as it is.
      if (ctx.Done()) return Output("service_unavailable", kRetry, kSnapshotKept);
      if (Passing(published.status)) {
        // Nothing was sent and the record still says so: the next commit is a fresh attempt.
        base::ConsumeError(PersistStage(op));
        return Output(published.status, kRetry, kSnapshotKept);
      }
      return StopCommit(op, Output(published.status, kStop, kSnapshotEnded));
    }
    snapshot.published_snapshot = task::TaskUpdateSnapshotInput{published.artifact_slug, published.revision};
    {
      std::lock_guard lock(mu_);
      op->published_snapshot = snapshot.published_snapshot;
      op->stage = std::string(update_stage::kSnapshotPublished);
    }
    if (!PersistStage(op).ok()) {
      std::lock_guard lock(mu_);
      op->confirmed = confirmed;
      op->retry_count = retry_count;
      return Output(kSnapshotWriteFailed);
    }
  }

  task::TaskUpdatePublishInput request = snapshot.input;
  request.snapshot = snapshot.published_snapshot;
  // An ended call sends no request it could not wait for; the allowance stays for the next commit.
  if (ctx.Done()) return ended();
  bool sibling = false;
  {
    std::lock_guard lock(mu_);
    // Of two updates of one task committed at once, the one that gets here first goes out; the
    // other is stale as if it had come after it.
    sibling = !snapshot.mutation_attempted && SiblingUpdateSent(*op, true);
    if (!sibling) {
      stage = op->stage;
      op->mutation_attempted = true;
      op->stage = std::string(update_stage::kUpdatePending);
    }
  }
  if (sibling) return StopCommit(op, Output(kTaskChanged));
  // A settling operation's record already says that the request was sent.
  if (!settling && !PersistStage(op).ok()) {
    std::lock_guard lock(mu_);
    op->mutation_attempted = false;
    op->stage = stage;
    op->confirmed = confirmed;
    op->retry_count = retry_count;
    return Output(kPendingWriteFailed);
  }

  base::Result<task::TaskUpdatePublishResult> sent = client.PublishTaskUpdate(ctx, request);
  {
    // Answered or not, the update may have changed the task since the task's other operations
    // read it.
    std::lock_guard lock(mu_);
    task_updates_sent_[TaskKey(*op)] = ++updates_sent_;
  }
  if (!sent.ok()) {
    // A request sent again says nothing of the one sent before, however it fails.
    if (snapshot.mutation_attempted) {
      return OutcomeStillUnknown(op, TaskAPIStatus(sent.error()), TaskResendMayPass(sent.error()) && !settling);
    }
    if (TaskRetryableMutationError(sent.error())) {
      // The update may be on the service: the record stays at "update_pending", for the next
      // commit to send the same request again.
      return Output(TaskAPIStatus(sent.error()), kRetry, kOutcomeOpen);
    }
    // Refused the only time it was sent: no update of this operation is on the service.
    {
      std::lock_guard lock(mu_);
      op->mutation_attempted = false;
    }
    return CommitError(op, sent.error());
  }
  CommitSubmitTaskUpdateOutput out = Output(kPublished);
  out.update_public_id = sent->update.public_id;
  {
    std::lock_guard lock(mu_);
    op->result = out;
    op->stage = std::string(update_stage::kPublished);
  }
  localpublish::ManagedFileStager* stager =
      options_.submit_publish != nullptr ? options_.submit_publish->managed().get() : nullptr;
  if (PersistStage(op).ok() && !snapshot.source_set_id.empty() && stager != nullptr) {
    // The set has done its work; one left active merely lives until it expires.
    base::ConsumeError(stager->MarkTerminal(snapshot.source_set_id));
  }
  return out;
}

base::Status UpdateCoordinator::PersistStage(const std::shared_ptr<PreparedTaskUpdateSubmit>& op) const {
  RETURN_IF_ERROR(journal_.Persist(op));
#if defined(MORVANE_TEST_HOOKS)
  if (options_.commit_fault) {
    std::string stage;
    {
      std::lock_guard lock(mu_);
      stage = op->stage;
    }
    return options_.commit_fault(stage);
  }
#endif
  return base::Ok();
}

// The terminal step. The failure answer is given whatever the write gives: when it fails the file
// keeps its previous stage, and the next commit decides from that.
CommitSubmitTaskUpdateOutput UpdateCoordinator::StopCommit(const std::shared_ptr<PreparedTaskUpdateSubmit>& op,
                                                           CommitSubmitTaskUpdateOutput out) {
  {
    std::lock_guard lock(mu_);
    op->retry_count = 1;
    op->stage = std::string(update_stage::kTerminal);
  }
  base::ConsumeError(PersistStage(op));
  return out;
}

// A context read that failed (only one that may pass leaves the operation as it is: nothing was
// sent), or an update request the service refused the first time.
CommitSubmitTaskUpdateOutput UpdateCoordinator::CommitError(const std::shared_ptr<PreparedTaskUpdateSubmit>& op,
                                                            const base::Error& error) {
  const std::string status = TaskAPIStatus(error);
  if (TaskRetryableMutationError(error)) return Output(status, kRetry, kReadUncertain);
  return StopCommit(op, Output(status, kStop, kRequestFailed));
}

CommitSubmitTaskUpdateOutput UpdateCoordinator::OutcomeStillUnknown(const std::shared_ptr<PreparedTaskUpdateSubmit>& op,
                                                                    std::string status, bool may_pass) {
  bool open = false;
  {
    std::lock_guard lock(mu_);
    open = may_pass && ++op->unknown_rounds < kUnknownOutcomeRounds;
  }
  // The record stays at "update_pending" for the next commit to send the request again.
  if (open) return Output(status, kRetry, kOutcomeOpen);
  // Terminal with the request marked as sent: never sent again, and answered as possibly
  // published from now on.
  return StopCommit(op, Output(kEndedUnknown));
}

bool UpdateCoordinator::SiblingUpdateSent(PreparedTaskUpdateSubmit& op, bool mark) {
  const std::string task = TaskKey(op);
  auto it = task_updates_sent_.find(task);
  if (it != task_updates_sent_.end() && it->second > op.updates_sent_before) return true;
  if (mark) {
    task_updates_sent_[task] = ++updates_sent_;
    // Its own request makes none of its later steps stale.
    op.updates_sent_before = updates_sent_;
  }
  return false;
}

CommitSubmitTaskUpdateOutput UpdateCoordinator::FinishCommit(PreparedTaskUpdateSubmit& op,
                                                             TaskUpdateCommitAttempt& attempt,
                                                             CommitSubmitTaskUpdateOutput out) {
  {
    std::lock_guard lock(mu_);
    attempt.output = out;
    if (out.status == kPublished.status) op.result = out;
    if (op.active_attempt.get() == &attempt) op.active_attempt.reset();
  }
  attempt.Signal();
  return out;
}

}  // namespace mcpserver::updates
