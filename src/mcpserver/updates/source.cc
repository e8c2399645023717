// artifact_prepare_task_update_source: the bundle of one update node of the task the last
// trusted context read named is prepared on the service and downloaded into the node's snapshot
// under `update-sources` (or the snapshot already there verified, never repaired or replaced);
// its root is handed to the agent and to the publish authority, and the node becomes the one a
// new update may name as its parent.
#include "mcpserver/answer_words.h"
#include "mcpserver/task/app_snapshot.h"
#include "mcpserver/task/validation.h"
#include "mcpserver/updates/coordinator.h"
#include "platform/path_policy.h"
#include "task/bundle_manifest.h"

namespace mcpserver::updates {
namespace {

// The stem of the retry action: with "retry_" in front it becomes
// "retry_prepare_task_update_source". TaskNextAction is given the bare stem.
constexpr std::string_view kSourceRetry = "prepare_task_update_source";
constexpr std::string_view kSourceContextMessage = "请先读取当前任务的完整可信上下文。";
constexpr std::string_view kSourceIdentityMessage = "当前登录身份已变化，请重新读取任务上下文。";
constexpr std::string_view kSourceNotPreparedMessage = "精确更新节点暂时无法准备。";
constexpr std::string_view kSourceChangedMessage =
    "本地精确快照文件已变化，不会覆盖当前文件。请把 execution_root 所在的更新节点文件夹整个移到别处保存，再重新准备该更新节点。";
constexpr std::string_view kSourceUnsafeMessage = "精确更新节点暂时无法安全准备。";
constexpr std::string_view kSourceNotHoldableMessage = "更新节点包含这台电脑无法保存的文件名，无法在本机准备；请联系其发布者修改。";
constexpr std::string_view kSourceReadyMessage = "已准备所选更新节点的精确文件快照";
constexpr std::string_view kSourceStateSchema = "morvane.task-update-source/v1";

// Leaves root, hash and count at their defaults, so an answer that stops early carries only
// status, next action and message unless the caller adds more.
PrepareTaskUpdateSourceOutput SourceAnswer(std::string status, std::string next_action, std::string_view message) {
  PrepareTaskUpdateSourceOutput out;
  out.status = std::move(status);
  out.next_action = std::move(next_action);
  out.message = std::string(message);
  return out;
}

}  // namespace

// Ties a snapshot to the server, team, task, node, user, installation and manifest it was made
// for. The schema text comes first and versions this layout.
SnapshotState TaskUpdateSourceState::Record() const {
  SnapshotState record;
  record.fields = {{"schema_version", std::string(kSourceStateSchema)},
                   {"server_origin", server_origin},
                   {"team_id", team_id},
                   {"task_public_id", task_public_id},
                   {"update_public_id", update_public_id},
                   {"user_id", user_id},
                   {"installation_id", installation_id},
                   {"manifest_hash", manifest_hash}};
  return record;
}

PrepareTaskUpdateSourceOutput UpdateCoordinator::PrepareSource(const base::Context& ctx,
                                                               const PrepareTaskUpdateSourceInput& in) {
  // Relies on the tool's validator having accepted the id already; a caller that skips the
  // validator breaks this precondition.
  const uuid::UUID team_id = CantFail(ParseTaskToolUUID(in.team_id));
  std::optional<TrustedTaskAppContext> context;
  std::uint64_t generation = 0;
  {
    // Context and generation are taken under one lock so that they belong together. The lock is
    // released before the service and disk work, and the generation is compared again at the end.
    std::lock_guard lock(mu_);
    context = options_.task_context();
    generation = context_generation_;
  }
  // The team is compared as a parsed UUID, the task id as text. Without a matching context read,
  // nothing is asked of the service.
  if (!context || context->team_id != team_id || context->task_public_id != in.task_public_id) {
    return SourceAnswer("task_context_required", "get_task_context", kSourceContextMessage);
  }
  Authenticated auth = AuthenticatedClient(ctx);
  if (!auth.client) {
    return CredentialStop(SourceAnswer(auth.status, {}, kSourceNotPreparedMessage), auth,
                          TaskNextAction(auth.status, kSourceRetry));
  }
  // The login may have changed since the context was read, so the present installation must equal
  // the one recorded with the context.
  const TaskInstallationBinding binding = BindTaskInstallation(auth.installation);
  if (!SameTaskInstallation(binding, context->installation)) {
    return SourceAnswer("task_context_required", "get_task_context", kSourceIdentityMessage);
  }
  const task::TaskUpdateBundlePrepareInput request{team_id, in.task_public_id, in.update_public_id};
  base::Result<task::TaskUpdateBundlePrepareResult> bundle = auth.client->PrepareTaskUpdateBundle(ctx, request);
  // A manifest that arrived but holds names this computer cannot store is turned into the client's
  // own error for that case, so the branch below answers both.
  if (bundle.ok() && !BundleHoldableHere(bundle->manifest.files)) bundle = base::Error(task::kErrBundleNotHoldable);
  // No retry of the same node can be written here: only its publisher can change it.
  if (!bundle.ok() && bundle.error().Is(task::kErrBundleNotHoldable)) {
    return SourceAnswer("unsafe_remote_manifest", "stop_for_user_decision", kSourceNotHoldableMessage);
  }
  if (!bundle.ok()) {
    std::string status = TaskAPIStatus(bundle.error());
    // Only an outage or a retryable status invites another try: "server_unavailable" gives
    // "retry_prepare_task_update_source", any status outside these three gives "stop_terminal".
    const bool retry = status == "server_unavailable" || status == "service_unavailable" || status == kRetryable.status;
    return SourceAnswer(status, retry ? "retry_" + std::string(kSourceRetry) : "stop_terminal",
                        kSourceNotPreparedMessage);
  }
  const std::string retry_action = "retry_" + std::string(kSourceRetry);
  // Without a root there is nowhere to put the snapshot, so this stops before any blob is
  // downloaded.
  if (update_source_root_.empty()) return SourceAnswer("local_state_unavailable", retry_action, kSourceUnsafeMessage);

  TaskUpdateSourceState state;
  state.server_origin = options_.server_url;
  state.team_id = team_id.String();
  state.task_public_id = in.task_public_id;
  state.update_public_id = in.update_public_id;
  state.user_id = auth.installation.user_id.String();
  state.installation_id = auth.installation.installation_id.String();
  state.manifest_hash = bundle->manifest_hash;

  // Captures by reference, and the request below keeps a pointer to this object; auth, request and
  // bundle must therefore outlive the MaterializeSnapshot call. Each blob is fetched by its
  // SHA-256 with the token of the bundle just prepared.
  BlobDownload download([&](const std::string& sha256, apiclient::BodySink& sink) {
    return auth.client->DownloadTaskUpdateBundleBlob(ctx, request, sha256, bundle->download_token, sink);
  });
  MaterializeRequest materialize;
  materialize.control_root = update_source_root_;
  // The folder depends on server, task and node only. Team, user and installation are not in the
  // path; they are told apart by the state record alone.
  materialize.components = {ShortTaskAppHash(options_.server_url), ShortTaskAppHash(in.task_public_id),
                            ShortTaskAppHash(in.update_public_id)};
  materialize.state = state.Record();
  materialize.files = bundle->manifest.files;
  materialize.fetch = &download;
  materialize.random = options_.random.get();
#if defined(MORVANE_TEST_HOOKS)
  materialize.checkpoint = options_.source_checkpoint;
#endif
  // Rebuilds the path from the very components handed to the materializer: update_source_root_,
  // then the three hashes, then kSnapshotRootName. A change to one side must be made on the other,
  // or the agent is given the wrong folder.
  const std::vector<std::string>& dirs = materialize.components;
  std::string root =
      platform::NativePolicy().Join({update_source_root_, dirs[0], dirs[1], dirs[2], kSnapshotRootName});
  // Only kReady goes on to the grants below; the other outcomes return from inside the switch.
  switch (MaterializeSnapshot(materialize)) {
    case MaterializeOutcome::kReady:
      break;
    case MaterializeOutcome::kChanged: {
      // The folder is named for the person, who alone may move it out of the way; it is not
      // granted, and nothing is written into it.
      PrepareTaskUpdateSourceOutput changed =
          SourceAnswer("local_update_files_changed", "stop_for_user_decision", kSourceChangedMessage);
      changed.execution_root = std::move(root);
      return changed;
    }
    case MaterializeOutcome::kDownloadFailed:
      return SourceAnswer("update_source_download_failed", retry_action, kSourceUnsafeMessage);
    case MaterializeOutcome::kUnavailable:
      return SourceAnswer("local_state_unavailable", retry_action, kSourceUnsafeMessage);
  }
#if defined(MORVANE_TEST_HOOKS)
  // Lets a test fail the call at the last moment before the grant, when the snapshot is already on
  // disk.
  if (options_.source_checkpoint && !options_.source_checkpoint("before_grant").ok()) {
    return SourceAnswer("local_state_unavailable", retry_action, kSourceUnsafeMessage);
  }
#endif
  // A context read since step one made another context the trusted one: the snapshot stays on
  // disk, but neither its files nor the node are granted by this preparation.
  if (options_.app_authority != nullptr &&
      !options_.app_authority->RememberUpdate(context->grant_generation, update_source_root_, root, materialize.state,
                                              bundle->manifest)) {
    return SourceAnswer("task_context_required", "get_task_context", kSourceContextMessage);
  }
  {
    // The comparison and the assignment share one lock, so no context change made under mu_ can
    // slip in between and have its node overwritten by this older one. If the generation moved
    // from 4 to 5 during the download, source_context_ is left as it was.
    std::lock_guard lock(mu_);
    if (context_generation_ != generation) {
      return SourceAnswer("task_context_required", "get_task_context", kSourceContextMessage);
    }
    source_context_ = TrustedUpdateSourceContext{team_id, in.task_public_id, in.update_public_id, binding};
  }
  // Reached only after both the authority and the generation check agreed, so the root is
  // announced as ready only once it is granted.
  PrepareTaskUpdateSourceOutput out = SourceAnswer("ready", "work_from_task_update_source", kSourceReadyMessage);
  out.execution_root = std::move(root);
  out.manifest_hash = bundle->manifest_hash;
  out.file_count = static_cast<std::int64_t>(bundle->manifest.files.size());
  return out;
}

}  // namespace mcpserver::updates
