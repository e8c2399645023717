// artifact_prepare_submit_task_update: freezes a child update of a task's outcome tree (its
// parent node, kind, texts and, for kinds with files, the exact staged file set) once the parent
// is shown to come from what this process read or prepared, and hands out a one-use operation
// token and a confirmation hash for the person to confirm. Apart from one fresh read of the task
// context and the staged publish preparation nothing reaches the service; the record is in the
// journal before the update is visible in memory.
#include <string_view>

#include "mcpserver/task/validation.h"
#include "mcpserver/updates/coordinator.h"
#include "task/record_json.h"
#include "task/wire.h"

namespace mcpserver::updates {
namespace {

constexpr std::string_view kSubmitTaskUpdateOperation = "submit_task_update";
constexpr std::string_view kDefaultTaskUpdatePublishTitle = "Task update";

PrepareSubmitTaskUpdateOutput PrepareFailure(std::string status, std::string next_action, std::string_view message) {
  PrepareSubmitTaskUpdateOutput out;
  out.status = std::move(status);
  out.next_action = std::move(next_action);
  out.message = std::string(message);
  return out;
}

constexpr std::string_view kPrepareStop = "stop_terminal";
constexpr std::string_view kPrepareContextMissing = "请先读取当前任务的完整可信上下文。";
constexpr std::string_view kPrepareParentUntrusted = "父更新节点不来自当前可信任务上下文或精确 source prepare。";
constexpr std::string_view kPrepareIdentityUnavailable = "当前身份或任务上下文不可用。";
constexpr std::string_view kPrepareTaskUnavailable = "任务当前不可发布更新。";
constexpr std::string_view kPrepareOriginMismatch = "任务起点投影不一致，不能安全发布更新。";
constexpr std::string_view kPrepareFilesNotFrozen = "精确文件集暂时无法冻结。";
constexpr std::string_view kPrepareConfirmationUnavailable = "更新确认暂时无法准备。";
constexpr std::string_view kPrepareRecoveryAreaUnavailable = "更新确认的本地恢复区暂时不可用。";
constexpr std::string_view kPrepareTooManyPending = "待恢复的更新操作过多，请稍后重试。";
constexpr std::string_view kPrepareRecordNotWritten = "更新确认的本地恢复记录暂时无法写入。";
constexpr std::string_view kPreparedMessage = "请确认把这次工作作为成果树子更新发布";

// The facts the confirmation hash binds, under their field names.
jsonio::Value TaskUpdateFingerprint(std::string_view server_origin, std::string_view host,
                          const TaskInstallationBinding& installation, const task::TaskResource& observed,
                          const PrepareSubmitTaskUpdateInput& in, std::string_view manifest_hash) {
  jsonio::Value v = jsonio::Value::EmptyObject();
  v.Set("ServerOrigin", jsonio::Value::String(server_origin));
  v.Set("Host", jsonio::Value::String(host));
  v.Set("Installation", TaskInstallationBindingRecord(installation));
  v.Set("Task", task::ToJSON(observed));
  v.Set("Input", in.ToJson());
  v.Set("ManifestHash", jsonio::Value::String(manifest_hash));
  return v;
}

// A title of only white space names nothing; the staged publish then gets the default.
std::string StagedPublishTitle(const std::string& title) {
  return task::TrimSpace(title).empty() ? std::string(kDefaultTaskUpdatePublishTitle) : title;
}

}  // namespace

PrepareSubmitTaskUpdateOutput UpdateCoordinator::PrepareSubmit(const base::Context& ctx,
                                                               const PrepareSubmitTaskUpdateInput& in) {
  // 1. The two trusted contexts, as they are now.
  std::optional<TrustedTaskAppContext> trusted;
  std::optional<TrustedUpdateSourceContext> source;
  // Updates this process sends from now on may be missing from the task read below.
  std::uint64_t updates_sent_before = 0;
  {
    std::lock_guard lock(mu_);
    source = source_context_;
    trusted = options_.task_context ? options_.task_context() : std::nullopt;
    updates_sent_before = updates_sent_;
  }
  base::Result<uuid::UUID> team = ParseTaskToolUUID(in.team_id);

  // 2. The task the agent read last.
  if (!team.ok() || !trusted || trusted->team_id != *team || trusted->task_public_id != in.task_public_id) {
    return PrepareFailure("task_context_required", "get_task_context", kPrepareContextMissing);
  }
  // 3. The parent is the task's origin, or the node whose files this process prepared since.
  const bool origin_parent =
      !trusted->origin_public_id.empty() && trusted->origin_public_id == in.parent_update_public_id;
  const bool source_parent = source && source->team_id == *team && source->task_public_id == in.task_public_id &&
                             source->update_public_id == in.parent_update_public_id &&
                             SameTaskInstallation(source->installation, trusted->installation);
  if (!origin_parent && !source_parent) {
    return PrepareFailure("task_context_required", std::string(kPrepareStop), kPrepareParentUntrusted);
  }

  // 4, 5. The installation that read the context is still the one signed in.
  Authenticated auth = AuthenticatedClient(ctx);
  if (!auth.client) {
    return CredentialStop(PrepareFailure(auth.status, {}, kPrepareIdentityUnavailable), auth, kPrepareStop);
  }
  const TaskInstallationBinding binding = BindTaskInstallation(auth.installation);
  if (!SameTaskInstallation(binding, trusted->installation)) {
    return PrepareFailure("task_context_required", std::string(kPrepareStop), kPrepareIdentityUnavailable);
  }

  // 6, 7. The task as the service has it now: open, of this team, with the same origin.
  base::Result<task::TaskContextPage> page = ReadTaskContext(ctx, *auth.client, *team, in.task_public_id);
  if (!page.ok()) return PrepareFailure(TaskAPIStatus(page.error()), std::string(kPrepareStop), kPrepareTaskUnavailable);
  if (page->task.team_id != *team || page->task.archived_at.has_value()) {
    return PrepareFailure("task_archived", std::string(kPrepareStop), kPrepareTaskUnavailable);
  }
  if (page->update_origin_public_id != trusted->origin_public_id ||
      !task::ValidTaskAPIPublicID("tu_", page->update_origin_public_id)) {
    return PrepareFailure("service_unavailable", std::string(kPrepareStop), kPrepareOriginMismatch);
  }

  // 8. The request, and the exact staged file set it carries.
  std::optional<task::TaskUpdateKind> kind = task::ParseWire(task::kTaskUpdateKindWire, in.kind);
  if (!kind) return PrepareFailure("task_context_required", std::string(kPrepareStop), kPrepareParentUntrusted);
  auto op = std::make_shared<PreparedTaskUpdateSubmit>();
  op->input.team_id = *team;
  op->input.task_public_id = in.task_public_id;
  op->input.parent_public_id = in.parent_update_public_id;
  op->input.kind = *kind;
  op->input.branch_name = in.branch_name;
  op->input.title = in.title;
  op->input.body = in.body;
  std::optional<std::vector<std::string>> paths;
  if (in.source_set_id) {
    if (options_.submit_publish == nullptr) {
      return PrepareFailure("service_unavailable", std::string(kPrepareStop), kPrepareFilesNotFrozen);
    }
    publish::PreparePublishFilesInput files;
    files.source_set_id = *in.source_set_id;
    files.target = "new";
    const publish::PreparePublishFilesOutput staged = options_.submit_publish->Twin()->PrepareFiles(ctx, files);
    if (staged.status != "prepared" || staged.target.status != "new") {
      return PrepareFailure(staged.status, staged.next_action, kPrepareFilesNotFrozen);
    }
    op->source_set_id = *in.source_set_id;
    op->manifest_hash = staged.manifest_hash;
    op->publish_target = staged.target.status;
    op->publish_title = StagedPublishTitle(staged.target.title);
    op->file_count = staged.file_count;
    op->total_bytes = staged.total_bytes;
    paths = staged.paths.value_or(std::vector<std::string>{});
    op->paths = *paths;
  }

  // 9. The token only the agent will hold.
  crypto::RandomSource& random = options_.random != nullptr ? *options_.random : crypto::SystemRandom();
  base::Result<std::string> token = NewTaskUpdateOperationToken(random);
  if (!token.ok()) return PrepareFailure("service_unavailable", std::string(kPrepareStop), kPrepareConfirmationUnavailable);

  // 10. Somewhere to recover the operation from, and whose it is.
  const std::string workspace = journal_.CurrentWorkspaceIdentity();
  const std::string host = options_.host ? std::string(credentialstore::ToString(*options_.host)) : std::string();
  if (!journal_.enabled() || workspace.empty() || (host != "dudorazed" && host != "codex") ||
      auth.installation.installation_id.IsNil()) {
    return PrepareFailure("service_unavailable", std::string(kPrepareStop), kPrepareRecoveryAreaUnavailable);
  }

  // 11. The confirmation hash over everything the person confirms.
  base::Result<std::string> hash =
      NewTaskConfirmationHash(random, kSubmitTaskUpdateOperation, options_.server_url, binding,
                              TaskUpdateFingerprint(options_.server_url, host, binding, page->task, in, op->manifest_hash),
                              jsonio::Value::String(*token));
  if (!hash.ok()) return PrepareFailure("service_unavailable", std::string(kPrepareStop), kPrepareConfirmationUnavailable);

  // 12. The prepared update.
  const timestamp::Timestamp now = journal_.Now().InUTC();
  op->token = *token;
  op->token_hash = TaskUpdateOperationTokenHash(*token);
  op->hash = *hash;
  op->idempotency_key = "ck_" + *hash;
  op->input.idempotency_key = op->idempotency_key;
  op->server_origin = options_.server_url;
  op->host = host;
  op->workspace_identity = workspace;
  op->installation = binding;
  op->observed_task = page->task;
  op->updates_sent_before = updates_sent_before;
  op->stage = std::string(update_stage::kPrepared);
  op->created_at = now;
  op->updated_at = now;
  op->confirmation_expires = now.Add(kTaskUpdateConfirmationLifetime);
  op->expires_at = now.Add(kTaskUpdateOperationLifetime);

  // 13 to 15. Tracked in memory only once the journal holds it.
  if (!journal_.CanTrackNew(now)) return PrepareFailure("service_unavailable", std::string(kPrepareStop), kPrepareTooManyPending);
  std::optional<TaskUpdateSubmitOperation> record = TaskUpdateSubmitOperationFromPrepared(op.get());
  if (!record || !WriteTaskUpdateSubmitOperation(journal_.root(), *record, true, now).ok()) {
    return PrepareFailure("service_unavailable", std::string(kPrepareStop), kPrepareRecordNotWritten);
  }
  journal_.Track(op);

  // 16.
  PrepareSubmitTaskUpdateOutput out;
  out.status = "prepared";
  out.kind = in.kind;
  out.branch_name = in.branch_name;
  out.title = in.title;
  out.body = in.body;
  out.file_count = op->file_count;
  out.total_bytes = op->total_bytes;
  out.paths = std::move(paths);
  out.operation_token = op->token;
  out.confirmation_hash = op->hash;
  out.idempotency_key = op->idempotency_key;
  out.next_action = "confirm_task_update_in_dudorazed";
  out.message = std::string(kPreparedMessage);
  return out;
}

}  // namespace mcpserver::updates
