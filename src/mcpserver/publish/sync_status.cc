// The sync status, its mappings as tables, and its registration through the host-aware registrar.
#include "mcpserver/publish/sync_status.h"

#include <array>

#include "jsonio/object_reader.h"
#include "localsync/completed_form.h"
#include "localsync/control.h"
#include "localsync/ended_edit.h"
#include "localsync/errors.h"
#include "localsync/folder_path.h"
#include "localsync/journal.h"
#include "localsync/journal_holder.h"
#include "localsync/state.h"
#include "mcpserver/credential_answers.h"
#include "mcpserver/pending_journal.h"
#include "mcpserver/publish/coordinator.h"
#include "mcpserver/record_fields.h"
#include "mcpserver/tool_catalog.h"
#include "platform/path_policy.h"
#include "serverurl/serverurl.h"

namespace mcpserver::publish {
namespace {

using localsync::JournalKind;
using localsync::JournalPhase;

// Answers how a workspace folder stands in its sync, as a status with a next action plus the facts
// gathered on the way. Local checks come first: the path, the folder, the installation, then any
// pending journal. Only a folder with no pending operation goes on to its baseline and the
// service. One output value is passed along and filled step by step, so an early return keeps what
// was already learned. Failures become statuses rather than errors, and the registered tool hands
// them on as ordinary replies.
struct Pair {
  std::string_view status;
  std::string_view next_action;
};

// GetStatus compares the status texts of this pair and of kControlUnavailable to decide whether a
// cause should be looked up, so a new answer reusing either text gets that lookup too.
constexpr Pair kLocalStateInvalid{"local_state_invalid", "repair_local_state"};
constexpr Pair kRecovery{"recovery_required", "recover_workspace"};
constexpr Pair kControlUnavailable{"workspace_control_unavailable", "choose_safe_workspace"};

// Replaces only the two words and leaves the other fields alone: a lease read that fails in Bound
// still answers with both revisions and the permission.
SyncStatusOutput Answer(SyncStatusOutput out, Pair pair) {
  out.status = std::string(pair.status);
  out.next_action = std::string(pair.next_action);
  return out;
}

// A failed service read: the caller's words for "not_found", a login for "unauthenticated",
// and a later retry for anything else.
SyncStatusOutput ReadFailure(const base::Error& error, Pair not_found, SyncStatusOutput out) {
  // As gives null for an error that carries no APIError, so the pointer is tested before each code
  // and such an error ends as "retryable".
  const apiclient::APIError* api = error.As<apiclient::APIError>();
  if (api != nullptr && api->code == "not_found") return Answer(std::move(out), not_found);
  if (api != nullptr && api->code == "unauthenticated") return Answer(std::move(out), {"authentication_required", "begin_login"});
  return Answer(std::move(out), {"retryable", "retry_later"});
}

// The phase picks the row; for an acquired edit the journal's resume action must match as well.
struct EditRow {
  JournalPhase phase;
  std::string_view resume_action;  // only for edit_acquired
  Pair pair;                       // an empty status: the journal's terminal status
};

// Only the acquired phase has several rows, told apart by resume action, so row order does not
// change the answer. Keep the array size equal to the number of rows: a larger size still compiles
// and adds zeroed rows, which would match the phase whose value is zero.
constexpr std::array<EditRow, 10> kEditRows{{
    {JournalPhase::kEditAcquired, "prepare_pull", {"edit_acquired_pull", "prepare_pull"}},
    {JournalPhase::kEditAcquired, "prepare_publish", {"edit_acquired_publish", "prepare_publish"}},
    {JournalPhase::kEditAcquired, "prepare_restore", {"edit_acquired_restore", "prepare_restore"}},
    {JournalPhase::kEditRequested, "", {"edit_requested", "wait_for_edit"}},
    {JournalPhase::kEditCancelPending, "", {"edit_cancel_pending", "retry_later"}},
    {JournalPhase::kEditReleaseRequested, "", {"edit_release_pending", "release_edit"}},
    {JournalPhase::kEditReleaseTerminal, "", {"edit_released", "done"}},
    {JournalPhase::kEditRequestTerminal, "", {"", "request_edit"}},
    {JournalPhase::kEditWorkspaceInvalid, "", {"registration_revoked", "request_edit"}},
    {JournalPhase::kEditWorkspaceRegistering, "", {"edit_recovery_pending", "request_edit"}},
}};

// An acquired edit with a resume action outside the table matches no row and ends in recovery,
// just like a phase that is not listed.
SyncStatusOutput EditSyncStatus(SyncStatusOutput out, const localsync::Journal& journal) {
  for (const EditRow& row : kEditRows) {
    if (row.phase != journal.phase) continue;
    if (row.phase == JournalPhase::kEditAcquired && row.resume_action != journal.resume_action) continue;
    if (!row.pair.status.empty()) return Answer(std::move(out), row.pair);
    // Reached for kEditRequestTerminal, the one row with an empty status: the journal says how the
    // request ended, and the row still supplies "request_edit".
    out.status = journal.edit_terminal_status;
    out.next_action = std::string(row.pair.next_action);
    return out;
  }
  // Overwrites the "edit" that StatusOf had already set.
  out.pending_operation = "unknown";
  return Answer(std::move(out), kRecovery);
}

std::string PendingOperation(const localsync::Journal& journal) {
  switch (journal.kind) {
    // A restore can also be carried by a pull journal; a non-empty restore key is what tells it
    // from a plain pull.
    case JournalKind::kPull: return journal.restore_idempotency_key.empty() ? "pull" : "restore";
    case JournalKind::kRestore: return "restore";
    case JournalKind::kPublish: return "publish";
    case JournalKind::kWatch: return "watch";
    case JournalKind::kEdit: return "edit";
    case JournalKind::kTaskSubmit: return "unknown";
  }
  // Covers a kind value outside the enumerators, for which the switch returns nothing.
  return "unknown";
}

}  // namespace

mcp::Schema SyncStatusInput::Schema() {
  return mcp::Schema::Object().Property(
      "workspace_root", mcp::Schema::String().Description(
                            "Absolute local static workspace directory. It is never returned in tool output."));
}

base::Result<SyncStatusInput> SyncStatusInput::FromJson(const mcp::Json& json) {
  SyncStatusInput input;
  jsonio::ObjectReader reader(json, jsonio::UndeclaredKeys::kRefuse);
  reader.String("workspace_root", input.workspace_root, jsonio::kRequired);
  // The result of the read above is not checked on its own; Finish is where a missing or
  // undeclared key becomes an error, so the input must not be used before it.
  RETURN_IF_ERROR(reader.Finish());
  return input;
}

// Must name the same keys as ToJson. The two optional ones, failure_code and cause, are those
// ToJson writes through SetText instead of setting them directly.
mcp::Schema SyncStatusOutput::Schema() {
  mcp::Schema schema = mcp::Schema::Object();
  for (std::string_view key : {"schema_version", "status"}) schema.Property(key, mcp::Schema::String());
  schema.OptionalProperty("failure_code", mcp::Schema::String().Description(kFailureCodeDescription));
  schema.Property("artifact_slug", mcp::Schema::String());
  for (std::string_view key : {"local_revision", "remote_revision"}) schema.Property(key, mcp::Schema::Integer());
  for (std::string_view key : {"local_content_state", "permission", "lease_status", "pending_operation"}) {
    schema.Property(key, mcp::Schema::String());
  }
  schema.OptionalProperty("cause", mcp::Schema::String().Description(kCauseDescription));
  schema.Property("next_action", mcp::Schema::String());
  return schema;
}

mcp::Json SyncStatusOutput::ToJson() const {
  mcp::Json out = mcp::MakeObject({{"schema_version", mcp::Str(schema_version)}, {"status", mcp::Str(status)}});
  SetText(out, "failure_code", failure_code, true);
  out.Set("artifact_slug", mcp::Str(artifact_slug));
  out.Set("local_revision", mcp::Json::Int(local_revision));
  out.Set("remote_revision", mcp::Json::Int(remote_revision));
  out.Set("local_content_state", mcp::Str(local_content_state));
  out.Set("permission", mcp::Str(permission));
  out.Set("lease_status", mcp::Str(lease_status));
  out.Set("pending_operation", mcp::Str(pending_operation));
  SetText(out, "cause", cause, true);
  out.Set("next_action", mcp::Str(next_action));
  return out;
}

SyncStatusOutput SyncCoordinator::GetStatus(const base::Context& ctx, const std::string& workspace_root) const {
  // A cause already found by StatusOf is more specific and is kept. The absolute-path test below
  // is needed because StatusOf gives the same status for a relative path, and looking that up
  // would depend on the process's working directory.
  SyncStatusOutput out = StatusOf(ctx, workspace_root);
  // A path that holds no folder has no records to repair: what stands there is named.
  if (out.cause.empty() && (out.status == kLocalStateInvalid.status || out.status == kControlUnavailable.status) &&
      platform::NativePolicy().IsAbsolute(workspace_root)) {
    out.cause = localsync::FolderPathCause(localsync::LookAtFolderPath(workspace_root));
  }
  return out;
}

SyncStatusOutput SyncCoordinator::StatusOf(const base::Context& ctx, const std::string& workspace_root) const {
  SyncStatusOutput out;
  if (workspace_root.empty() || !platform::NativePolicy().IsAbsolute(workspace_root)) {
    return Answer(std::move(out), kLocalStateInvalid);
  }
  // Resolving gives the folder's root and names even when no operation is pending; whether a
  // control exists is asked separately further down.
  base::Result<localsync::Control> resolved = localsync::ResolveControl(workspace_root);
  if (!resolved.ok()) return Answer(std::move(out), kLocalStateInvalid);
  // Another account holds a name the folder's operations need beside it: nothing there is this
  // user's to recover, and no operation can run in the folder.
  if (auto names = localsync::CheckOwnFolder(*resolved); !names.ok()) {
    out.cause = localsync::RefusalCause(names.error(), *resolved);
    return Answer(std::move(out), kControlUnavailable);
  }
  // Loaded before the journal because HolderOf needs the installation to tell whose operation is
  // pending.
  LoadedInstallation loaded = LoadCurrentInstallation(ctx, credentials_.get());
  // The installation may be dereferenced only after this check; a failed load brings its own
  // status and next action.
  if (loaded.failure.failed()) {
    out.failure_code = std::string(loaded.failure.store_failure_code());
    return Answer(std::move(out), {loaded.failure.status, loaded.failure.next_action});
  }
  const credentialstore::Installation& installation = *loaded.installation;

  base::Result<localsync::Control> control = localsync::ExistingControl(workspace_root);
  // Only kErrJournalMissing means that nothing is pending. Other errors from ExistingControl fall
  // through and are answered as recovery.
  if (!control.ok() && control.error().Is(localsync::kErrJournalMissing)) {
    // A pending operation whose control directory was renamed to a completed name is pending all
    // the same, and named where it is.
    if (base::Status displaced = localsync::CheckDisplacedControl(*resolved); !displaced.ok()) {
      out.cause = localsync::RefusalCause(displaced.error(), *resolved);
      // The detail may be absent, which leaves the operation "unknown"; "pull" is claimed only for
      // an unfinished pull.
      const auto* detail = displaced.error().As<localsync::DisplacedControlDetail>();
      out.pending_operation =
          detail != nullptr && detail->content == localsync::FormContent::kUnfinishedPull ? "pull" : "unknown";
      // kErrRecoveryRequired leads to the recovery answer; any other displaced control makes the
      // workspace unavailable.
      const bool taken_back = displaced.error().Is(localsync::kErrRecoveryRequired);
      return Answer(std::move(out), taken_back ? kRecovery : kControlUnavailable);
    }
    return Bound(ctx, installation, resolved->root, std::move(out));
  }
  // Folds a failed control into the journal result, so one check below answers both failures and
  // LoadJournal never sees a missing control.
  base::Result<localsync::Journal> journal =
      control.ok() ? localsync::LoadJournal(*control) : base::Result<localsync::Journal>(control.error());
  if (!journal.ok()) {
    out.pending_operation = "unknown";
    return Answer(std::move(out), kRecovery);
  }
  // An edit intent that is over holds nothing, whoever ended it: the next prepare removes it.
  // Another host's or service's operation is answered as the prepares answer it.
  const localsync::JournalHolder holder = localsync::HolderOf(*journal, server_url_, installation);
  // Another service's journal is answered here even when it is an ended edit. Another host's ended
  // edit passes on and is reported from the edit table like this host's own.
  if (holder == localsync::JournalHolder::kOtherService ||
      (holder == localsync::JournalHolder::kOtherHost && !localsync::EndedEditJournal(*journal))) {
    Words words = PendingJournalAnswer(*journal, server_url_, installation);
    // The operation is named for another host of the same service, but not for another service.
    // The slug and revision are not yet filled in, so neither answer carries the journal's.
    out.pending_operation = holder == localsync::JournalHolder::kOtherHost ? PendingOperation(*journal) : "unknown";
    return Answer(std::move(out), {words.status, words.next_action});
  }
  // A pending journal is reported as it stands; the service is not asked.
  out.artifact_slug = journal->artifact_slug;
  // The revision the operation started from stands in for the local one; remote_revision keeps its
  // default because no request is made.
  out.local_revision = journal->base_revision;
  out.pending_operation = PendingOperation(*journal);
  if (journal->kind == JournalKind::kEdit) return EditSyncStatus(std::move(out), *journal);
  // A watch waiting on a deletion needs a confirmation through a publish; the other watch phases
  // are answered as recovery.
  if (journal->kind == JournalKind::kWatch && journal->phase == JournalPhase::kWatchDeletionPending) {
    return Answer(std::move(out), {"deletion_confirmation_required", "prepare_publish"});
  }
  return Answer(std::move(out), kRecovery);
}

SyncStatusOutput SyncCoordinator::Bound(const base::Context& ctx, const credentialstore::Installation& installation,
                                        const std::string& root, SyncStatusOutput out) const {
  base::Result<localsync::LocalBaseline> local = localsync::LoadBaseline(root);
  // A missing baseline means the folder is not bound to an artifact yet, which is no damage; other
  // load failures go to the next check.
  if (!local.ok() && local.error().Is(localsync::kErrStateMissing)) return Answer(std::move(out), {"target_required", "choose_artifact"});
  // The failure test must stay first, since the rest reads the loaded state. The baseline must
  // belong to both this server origin and this device.
  if (!local.ok() || local->state.server_origin != server_url_ ||
      local->state.device_id != installation.device_id.String()) {
    return Answer(std::move(out), kLocalStateInvalid);
  }
  const localsync::State& state = local->state;
  out.artifact_slug = state.artifact_slug;
  out.local_revision = state.baseline_revision;
  base::Result<apiclient::Client> client = apiclient::Client::NewAuthenticated(server_url_, http_, installation.credential);
  if (!client.ok()) return Answer(std::move(out), {"authentication_required", "begin_login"});
  base::Result<apiclient::ArtifactSummary> artifact = client->GetArtifact(ctx, state.artifact_slug);
  // "not_found" here concerns the artifact, hence lost access; in the workspace and lease reads
  // below the same code means an invalid workspace.
  if (!artifact.ok()) return ReadFailure(artifact.error(), {"access_lost", "choose_artifact"}, std::move(out));
  // Filled in before the permission check, so an "access_lost" answer still shows the revision and
  // the permission that fell short.
  out.remote_revision = artifact->current_revision;
  out.permission = std::string(apiclient::WireText(artifact->permission));
  if (!apiclient::AtLeast(artifact->permission, apiclient::Permission::kCommenter)) {
    return Answer(std::move(out), {"access_lost", "choose_artifact"});
  }
  constexpr Pair kWorkspaceInvalid{"workspace_invalid", "choose_workspace"};
  uuid::UUID workspace_id = UUIDOf(state.workspace_id);
  bool writer = apiclient::AtLeast(artifact->permission, apiclient::Permission::kEditor);
  // Stays empty for a reader below editor, whose workspace is not asked for; the last staleness
  // check therefore applies to writers only.
  std::optional<std::int64_t> last_synced;
  if (writer) {
    base::Result<apiclient::Workspace> workspace = client->GetWorkspace(ctx, state.artifact_slug, workspace_id);
    if (!workspace.ok()) return ReadFailure(workspace.error(), kWorkspaceInvalid, std::move(out));
    last_synced = workspace->last_synced_revision;
  }
  base::Result<apiclient::LeaseStatus> lease = client->GetLeaseStatus(ctx, state.artifact_slug, workspace_id);
  if (!lease.ok()) return ReadFailure(lease.error(), kWorkspaceInvalid, std::move(out));
  // Reported for information; the lease state does not influence the status chosen below.
  out.lease_status = std::string(apiclient::WireText(lease->state));

  // Local 4 against remote 6 asks for a pull, and local 6 against remote 4 is stale. At 5 and 5,
  // an editor whose workspace last synced 4 is stale too, while a commenter gets "metadata_ready".
  if (out.local_revision < out.remote_revision) return Answer(std::move(out), {"pull_required", "prepare_pull"});
  constexpr Pair kStale{"baseline_stale", "choose_pull_or_restore"};
  if (out.local_revision > out.remote_revision) return Answer(std::move(out), kStale);
  if (writer && last_synced != out.local_revision) return Answer(std::move(out), kStale);
  // Only revision numbers were compared and no workspace file was read here, so local changes are
  // still to be inspected.
  return Answer(std::move(out), {"metadata_ready", "inspect_local_changes"});
}

// Returns null without a credential store or with a server URL that does not parse. The parsed
// origin is passed on, not the raw URL, because Bound compares it as text with the origin in the
// baseline.
std::shared_ptr<SyncCoordinator> NewSyncCoordinator(const Config& config) {
  if (config.credential_store == nullptr) return nullptr;
  base::Result<std::string> origin = serverurl::Parse(config.server_url);
  if (!origin.ok()) return nullptr;
  return std::make_shared<SyncCoordinator>(*origin, config.http_client.value_or(apiclient::HTTPClient{}),
                                           config.credential_store);
}

// The coordinator must not be null, as the handler dereferences it on each call. The tool name
// must have a catalog row, since the lookup result is dereferenced at once.
base::Status AddSyncTools(mcp::Server& server, std::shared_ptr<SyncCoordinator> coordinator, OptionalHost host) {
  std::optional<ToolDefinition> definition = ToolDefinitionFor(*FindToolRow("artifact_get_sync_status"), host);
  // A host without a definition for this tool is no error: nothing is registered and the caller
  // gets Ok.
  if (!definition.has_value()) return base::Ok();
  // The handler holds its own shared pointer, which keeps the coordinator alive as long as the
  // handler exists.
  return AddHostTool<SyncStatusInput, SyncStatusOutput>(
      server, *definition, host,
      [coordinator](const base::Context& ctx, mcp::ToolCall&, const SyncStatusInput& input)
          -> base::Result<HostToolReply<SyncStatusOutput>> {
        return HostToolReply<SyncStatusOutput>{std::nullopt, coordinator->GetStatus(ctx, input.workspace_root)};
      });
}

}  // namespace mcpserver::publish
