// artifact_prepare_task_app: the app bundle of the task the last trusted context read named is
// prepared on the service, downloaded into the task's snapshot (or the snapshot already there
// verified), and its root handed to the agent and to the publish authority.
#include "mcpserver/task/app_authority.h"
#include "mcpserver/task/app_snapshot.h"
#include "mcpserver/task/coordinator.h"
#include "mcpserver/task/validation.h"
#include "platform/path_policy.h"
#include "task/bundle_manifest.h"

namespace mcpserver {
namespace {

constexpr std::string_view kTaskAppRetry = "prepare_task_app";
constexpr std::string_view kContextRequiredMessage = "请先读取当前任务的完整可信上下文，再准备任务应用。";
constexpr std::string_view kIdentityChangedMessage = "当前登录身份已变化，请重新读取任务上下文。";
constexpr std::string_view kNoAppMessage = "这是改造前创建的无应用任务，当前不能作为应用任务执行。";
constexpr std::string_view kChangedMessage =
    "本地应用包文件与清单不一致，不会覆盖其中的产出。请把 execution_root 所在的任务文件夹整个移到别处保存，再重新准备任务应用。";
constexpr std::string_view kUnavailableMessage = "应用项目文件暂时无法安全准备。";
constexpr std::string_view kNotHoldableMessage = "任务应用包含这台电脑无法保存的文件名，无法在本机准备；请联系应用的发布者修改。";
constexpr std::string_view kReadyMessage = "应用项目文件已完整校验";

PrepareTaskAppOutput TaskAppAnswer(std::string status, std::string_view next_action, std::string_view message = {}) {
  PrepareTaskAppOutput out;
  out.status = std::move(status);
  out.next_action = std::string(next_action);
  out.message = std::string(message);
  return out;
}

}  // namespace

PrepareTaskAppOutput TaskCoordinator::PrepareTaskApp(const base::Context& ctx, const PrepareTaskAppInput& in) {
  const uuid::UUID team_id = CantFail(ParseTaskToolUUID(in.team_id));
  std::optional<TrustedTaskAppContext> context = AppContext();
  if (!context || context->team_id != team_id || context->task_public_id != in.task_public_id) {
    return TaskAppAnswer("task_context_required", "get_task_context", kContextRequiredMessage);
  }
  if (context->app_id.IsNil() || context->version_id.IsNil()) {
    return TaskAppAnswer("task_app_required", "stop_terminal", kNoAppMessage);
  }
  Authenticated auth = AuthenticatedClient(ctx);
  if (!auth.client) return CredentialStop(PrepareTaskAppOutput{}, auth, TaskNextAction(auth.status, kTaskAppRetry));
  if (!SameTaskInstallation(BindTaskInstallation(auth.installation), context->installation)) {
    return TaskAppAnswer("task_context_required", "get_task_context", kIdentityChangedMessage);
  }
  apiclient::AppBundlePrepareInput request{context->team_id, context->task_public_id, context->app_id,
                                           context->version_id};
  base::Result<apiclient::AppBundlePrepareResult> bundle = auth.client->PrepareAppBundle(ctx, request);
  if (bundle.ok() && !BundleHoldableHere(bundle->manifest.files)) bundle = base::Error(task::kErrBundleNotHoldable);
  // No retry of the same bundle can be written here: only its publisher can change it.
  if (!bundle.ok() && bundle.error().Is(task::kErrBundleNotHoldable)) {
    return TaskAppAnswer("unsafe_remote_manifest", "stop_for_user_decision", kNotHoldableMessage);
  }
  if (!bundle.ok()) {
    std::string status = TaskAPIStatus(bundle.error());
    return TaskAppAnswer(status, TaskNextAction(status, kTaskAppRetry));
  }

  TaskAppState state;
  state.server_origin = options_.server_url;
  state.team_id = context->team_id.String();
  state.task_public_id = context->task_public_id;
  state.user_id = auth.installation.user_id.String();
  state.installation_id = auth.installation.installation_id.String();
  state.app_id = context->app_id.String();
  state.app_version_id = context->version_id.String();
  state.manifest_hash = bundle->manifest_hash;
  state.entry = bundle->entry;

  BlobDownload download([&](const std::string& sha256, apiclient::BodySink& sink) {
    return auth.client->DownloadAppBundleBlob(ctx, context->app_id, context->version_id, sha256,
                                              bundle->download_token, sink);
  });
  MaterializeRequest materialize;
  materialize.control_root = options_.app_tasks_root;
  materialize.components = {ShortTaskAppHash(options_.server_url), ShortTaskAppHash(context->task_public_id)};
  materialize.state = state.Record();
  materialize.files = bundle->manifest.files;
  materialize.fetch = &download;
  materialize.random = options_.random.get();
#if defined(MORVANE_TEST_HOOKS)
  materialize.checkpoint = options_.app_checkpoint;
#endif
  std::string root = platform::NativePolicy().Join(
      {options_.app_tasks_root, materialize.components[0], materialize.components[1], kSnapshotRootName});
  switch (MaterializeSnapshot(materialize)) {
    case MaterializeOutcome::kReady:
      break;
    case MaterializeOutcome::kChanged: {
      // The folder is named for the person, who alone may move it out of the way; it is not
      // granted, and nothing is written into it.
      PrepareTaskAppOutput changed = TaskAppAnswer("local_app_files_changed", "stop_for_user_decision", kChangedMessage);
      changed.execution_root = std::move(root);
      return changed;
    }
    case MaterializeOutcome::kDownloadFailed:
      return TaskAppAnswer("app_download_failed", "retry_prepare_task_app", kUnavailableMessage);
    case MaterializeOutcome::kUnavailable:
      return TaskAppAnswer("local_state_unavailable", "retry_prepare_task_app", kUnavailableMessage);
  }
#if defined(MORVANE_TEST_HOOKS)
  if (options_.app_checkpoint && !options_.app_checkpoint("before_grant").ok()) {
    return TaskAppAnswer("local_state_unavailable", "retry_prepare_task_app", kUnavailableMessage);
  }
#endif
  // A context read while this preparation ran made another context the trusted one: the snapshot
  // stays on disk, but only a preparation under the new context may grant it.
  if (options_.app_authority != nullptr &&
      !options_.app_authority->Remember(context->grant_generation, options_.app_tasks_root, root, state,
                                        bundle->manifest)) {
    return TaskAppAnswer("task_context_required", "get_task_context", kContextRequiredMessage);
  }
  PrepareTaskAppOutput out = TaskAppAnswer("ready", "read_app_entry", kReadyMessage);
  out.execution_root = std::move(root);
  out.entry = bundle->entry;
  out.manifest_hash = bundle->manifest_hash;
  out.file_count = static_cast<std::int64_t>(bundle->manifest.files.size());
  return out;
}

}  // namespace mcpserver
