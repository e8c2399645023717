// artifact_request_edit: the checks of a call, the beginning of an intent for a folder without a
// journal, and the continuation (or replacement) of the intent its edit journal records.
#include "localsync/completed_form.h"
#include "localsync/control.h"
#include "localsync/control_cleanup.h"
#include "localsync/ended_edit.h"
#include "localsync/errors.h"
#include "localsync/journal_holder.h"
#include "localsync/journal_lock.h"
#include "localsync/state.h"
#include "mcpserver/answer_words.h"
#include "mcpserver/credential_answers.h"
#include "mcpserver/edit/answers.h"
#include "mcpserver/edit/coordinator.h"
#include "mcpserver/edit/failures.h"
#include "mcpserver/pending_journal.h"
#include "mcpserver/publish/coordinator.h"
#include "platform/error.h"
#include "platform/file_info.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "publicslug/publicslug.h"

namespace mcpserver::edit {
namespace {

using localsync::JournalKind;
using localsync::JournalPhase;

const platform::PathPolicy& Policy() { return platform::NativePolicy(); }

bool ValidResumeAction(std::string_view action) {
  return action == "prepare_pull" || action == "prepare_publish" || action == "prepare_restore";
}

bool ValidRequestEditInput(const RequestEditInput& input) {
  return !input.workspace_root.empty() && Policy().IsAbsolute(input.workspace_root) &&
         ValidEditKey(input.idempotency_key) && publicslug::DecodeWithPrefix("a_", input.artifact_slug).ok() &&
         ValidResumeAction(input.resume_action);
}

// A folder a new workspace may be registered for: a control directory could be made beside it,
// and it holds nothing at all, hidden entries included.
bool EmptySafeWorkspace(const std::string& root) {
  if (!localsync::PreflightControl(root).ok()) return false;
  base::Result<std::vector<platform::DirEntry>> entries = platform::ReadDir(root);
  return entries.ok() && entries->empty();
}

bool SameLocal(const localsync::LocalBaseline& a, const localsync::LocalBaseline& b) {
  return a.state == b.state && a.manifest == b.manifest;
}

}  // namespace

RequestEditOutput EditCoordinator::RequestEdit(const base::Context& ctx, const RequestEditInput& input) {
  std::lock_guard guard(mu_);
  if (!ValidRequestEditInput(input)) return Answer(kIntentMismatch);
  base::Result<localsync::Control> resolved = localsync::ResolveControl(input.workspace_root);
  if (!resolved.ok() || resolved->root != Policy().Clean(input.workspace_root)) return Answer(kLocalStateInvalid);
  // Another account holds a name the folder's operations need beside it: no intent is kept there.
  if (auto names = localsync::CheckOwnFolder(*resolved); !names.ok()) {
    RequestEditOutput refused = Answer(kControlUnavailable);
    refused.cause = localsync::RefusalCause(names.error(), *resolved);
    return refused;
  }
  // Nor beside a pending operation whose control directory was renamed to a completed name.
  if (auto displaced = localsync::CheckDisplacedControl(*resolved); !displaced.ok()) {
    RequestEditOutput refused = Answer(EditRequestControlFailure(displaced.error()));
    refused.cause = localsync::RefusalCause(displaced.error(), *resolved);
    return refused;
  }
  LoadedInstallation loaded = LoadCurrentInstallation(ctx, options_.credentials.get());
  if (loaded.failure.failed()) return Answer(CredentialWords(loaded.failure));
  base::Result<apiclient::Client> client =
      apiclient::Client::NewAuthenticated(options_.server_url, options_.http, loaded.installation->credential);
  if (!client.ok()) return Answer(kLogin);
  Call call{ctx, input, *loaded.installation, *std::move(client), *resolved, nullptr};
  // Another account's pull that stopped while registering its workspace touched nothing, and only
  // its own device could go on with it: it does not keep an edit away.
  base::Result<bool> abandoned = localsync::RemoveAbandonedRegistration(*options_.locks, options_.server_url,
                                                                        resolved->root, *loaded.installation);
  if (!abandoned.ok()) {
    return Answer(abandoned.error().Is(localsync::kErrRecoveryRequired) ? kRecoveryRequired
                                                                        : EditRequestLockFailure(abandoned.error()));
  }

  base::Result<localsync::Control> existing = localsync::ExistingControl(resolved->root);
  if (!existing.ok()) {
    if (!existing.error().Is(localsync::kErrJournalMissing)) return Answer(kRecoveryRequired);
    if (input.cancel_pending_request) return Answer(kIntentMismatch);
    return StartEditRequest(call);
  }
  call.control = *existing;
  base::Result<localsync::Journal> journal = localsync::LoadJournal(*existing);
  if (!journal.ok()) return Answer(UnreadJournal(*resolved));
  if (Stopped("edit_journal_read")) return Answer(kRetryable);
  // Another host's or account's intent that is over holds nothing, as for every other operation
  // on the folder: it goes, and this intent begins. One replaced meanwhile is read again next time.
  if (localsync::HolderOf(*journal, options_.server_url, *loaded.installation) == localsync::JournalHolder::kOtherHost &&
      localsync::EndedEditJournal(*journal)) {
    base::Result<bool> ended = localsync::RemoveEndedEditJournal(*options_.locks, options_.server_url, resolved->root);
    if (!ended.ok()) {
      return Answer(ended.error().Is(localsync::kErrRecoveryRequired) ? kRecoveryRequired
                                                                      : EditRequestLockFailure(ended.error()));
    }
    if (!*ended) return Answer(kWorkspaceBusy);
    if (input.cancel_pending_request) return Answer(kIntentMismatch);
    return StartEditRequest(call);
  }
  // A journal of a workspace is trusted only as read again under that workspace's lock; one
  // without a workspace is guarded by the exclusive creation of its control directory.
  if (!NoWorkspace(journal->workspace_id)) {
    auto lock = options_.locks->Acquire(options_.server_url, journal->workspace_id);
    if (!lock.ok()) return Answer(EditRequestLockFailure(lock.error()));
    // Another call (another host's prepare removing an intent that is over, say) moved the
    // journal on or ended it before the lock was had: the next call reads it again.
    base::Result<localsync::Journal> again = localsync::LoadJournal(*existing);
    if (!again.ok() || !(*again == *journal)) return Answer(kWorkspaceBusy);
    call.lock = std::move(lock).value();
  }
  return ResumeEditJournal(call, *std::move(journal));
}

Words EditCoordinator::UnreadJournal(const localsync::Control& resolved) const {
  // Gone since it was found, or without its journal: another call is ending its operation (another
  // host's prepare removing an intent that is over, under the lock the folder names) or writing its
  // first journal. The next call finds the folder as that one leaves it. Under that lock, a
  // directory still without a journal is what a call that stopped before its first journal left,
  // and goes.
  base::Result<platform::FileInfo> still = platform::Lstat(resolved.path);
  if (!still.ok() && still.error().Is(platform::kNotExist)) return kWorkspaceBusy;
  auto lock = localsync::LockNamedWorkspace(*options_.locks, options_.server_url,
                                            localsync::FolderLockID(resolved, options_.server_url));
  if (!lock.ok()) return EditRequestLockFailure(lock.error());
  if (!localsync::RemoveStaleJournalTemporaries(resolved).ok()) return kRecoveryRequired;
  base::Result<localsync::Control> existing = localsync::ExistingControl(resolved.root);
  if (!existing.ok()) return existing.error().Is(localsync::kErrJournalMissing) ? kWorkspaceBusy : kRecoveryRequired;
  base::Result<localsync::Journal> journal = localsync::LoadJournal(*existing);
  if (journal.ok()) return kWorkspaceBusy;
  if (!journal.error().Is(localsync::kErrJournalMissing)) return kRecoveryRequired;
  return localsync::RemoveJournal(*existing).ok() ? kWorkspaceBusy : kRecoveryRequired;
}

RequestEditOutput EditCoordinator::StartEditRequest(Call& call) {
  const RequestEditInput& input = call.input;
  const std::string root = call.control.root;
  const std::string device_id = call.installation.device_id.String();
  std::string workspace_id(localsync::kNilUUID);
  base::Result<localsync::LocalBaseline> local = localsync::LoadBaseline(root);
  if (local.ok()) {
    const localsync::State& s = local->state;
    if (s.server_origin != options_.server_url || s.device_id != device_id || s.artifact_slug != input.artifact_slug) {
      return Answer(kLocalStateInvalid);
    }
    workspace_id = s.workspace_id;
  } else if (!local.error().Is(localsync::kErrStateMissing) || input.resume_action != "prepare_pull" ||
             !EmptySafeWorkspace(root)) {
    // Only a pull can fill a folder that has no workspace yet.
    return Answer(kLocalStateInvalid);
  }
  const bool has_workspace = !NoWorkspace(workspace_id);

  FirstPhase first = ChooseFirstPhase(call, workspace_id);
  if (first.failure) return Answer(*first.failure);
  if (has_workspace) {
    auto lock = options_.locks->Acquire(options_.server_url, workspace_id);
    if (!lock.ok()) return Answer(EditRequestLockFailure(lock.error()));
    call.lock = std::move(lock).value();
    // Another operation began on the folder before the lock was had.
    base::Result<localsync::Control> existing = localsync::ExistingControl(root);
    if (existing.ok()) return Answer(kWorkspaceBusy);
    if (!existing.error().Is(localsync::kErrJournalMissing)) return Answer(kRecoveryRequired);
    base::Result<localsync::LocalBaseline> again = localsync::LoadBaseline(root);
    if (!again.ok() || !SameLocal(*local, *again)) return Answer(kLocalStateInvalid);
  }

  base::Result<localsync::Control> control = localsync::CreateControl(root);
  if (!control.ok()) {
    RequestEditOutput refused = Answer(EditRequestControlFailure(control.error()));
    refused.cause = localsync::RefusalCause(control.error(), call.control);
    return refused;
  }
  call.control = *control;
  // Until the journal is written the directory is this call's alone and is removed again. Its
  // removal can only be tried: the call answers its failure either way.
  auto abandon = [&](Words words) {
    base::ConsumeError(localsync::CleanupPreparedControl(call.control));
    return Answer(words);
  };
  base::Result<std::string> operation_id = publish::NewPublishOperationID(Random());
  if (!operation_id.ok()) return abandon(kRetryable);

  localsync::Journal journal;
  journal.operation_id = *operation_id;
  journal.kind = JournalKind::kEdit;
  journal.server_origin = options_.server_url;
  journal.artifact_slug = input.artifact_slug;
  journal.workspace_id = workspace_id;
  journal.device_id = device_id;
  journal.idempotency_key = input.idempotency_key;
  journal.durable_registration = !has_workspace;
  journal.principal_user_id = call.installation.user_id.String();
  journal.resume_action = input.resume_action;
  journal.phase = first.phase;
  if (!localsync::WriteJournal(call.control, journal).ok()) return abandon(kRecoveryRequired);
  if (Stopped(localsync::PhaseText(journal.phase))) return Answer(kRetryable);
  return AdvanceEditRequest(call, std::move(journal));
}

RequestEditOutput EditCoordinator::ResumeEditJournal(Call& call, localsync::Journal journal) {
  const RequestEditInput& input = call.input;
  // Another host's or account's operation keeps the folder busy, whatever it is; one of another
  // service is that service's (mcpserver/pending_journal.h).
  if (localsync::HolderOf(journal, options_.server_url, call.installation) != localsync::JournalHolder::kThisInstallation) {
    return Answer(PendingJournalAnswer(journal, options_.server_url, call.installation));
  }
  if (journal.kind != JournalKind::kEdit || journal.server_origin != options_.server_url ||
      journal.device_id != call.installation.device_id.String() ||
      journal.principal_user_id != call.installation.user_id.String() ||
      journal.artifact_slug != input.artifact_slug || journal.resume_action != input.resume_action) {
    return Answer(kIntentMismatch);
  }
  const bool same_key = input.idempotency_key == journal.idempotency_key;
  const bool cancel = input.cancel_pending_request;
  switch (journal.phase) {
    case JournalPhase::kEditDirectAcquiring:
    case JournalPhase::kEditDirectRegistering:
    case JournalPhase::kEditWorkspaceRegistering:
    case JournalPhase::kEditAcquired:
      if (!same_key || cancel) return Answer(kIntentMismatch);
      return AdvanceEditRequest(call, std::move(journal));
    case JournalPhase::kEditRequested:
      if (!same_key) return Answer(kIntentMismatch);
      if (!cancel) return AdvanceEditRequest(call, std::move(journal));
      if (journal.request_public_id.empty()) return Answer(kIntentMismatch);
      journal.phase = JournalPhase::kEditCancelPending;
      if (auto failed = Persist(call.control, journal, "edit_cancel_pending", kRetryable)) return Answer(*failed);
      return CancelEditRequest(call, std::move(journal));
    case JournalPhase::kEditCancelPending:
      if (!same_key) return Answer(kIntentMismatch);
      return CancelEditRequest(call, std::move(journal));
    case JournalPhase::kEditWorkspaceInvalid:
      if (same_key) return FromJournal(journal, kRegistrationRevoked, true);
      return ReplaceTerminalEditIntent(call, journal);
    case JournalPhase::kEditReleaseRequested:
      if (!same_key) return Answer(kIntentMismatch);
      return Answer(Words{"release_pending", "release_edit"});
    case JournalPhase::kEditReleaseTerminal:
      if (same_key) return Answer(kIntentMismatch);
      return ReplaceTerminalEditIntent(call, journal);
    case JournalPhase::kEditRequestTerminal:
      if (same_key) return FromJournal(journal, Words{journal.edit_terminal_status, "request_edit"}, true);
      if (cancel) return Answer(kIntentMismatch);
      return ReplaceTerminalEditIntent(call, journal);
    default:
      return Answer(kRecoveryRequired);
  }
}

RequestEditOutput EditCoordinator::ReplaceTerminalEditIntent(Call& call, const localsync::Journal& journal) {
  if (journal.phase == JournalPhase::kEditWorkspaceInvalid &&
      !(NoWorkspace(journal.workspace_id) && call.input.resume_action == "prepare_pull")) {
    return Answer(kIntentMismatch);
  }
  // The new intent begins as a first one would: an editor facing an idle lease takes it at once
  // rather than wait for a person to accept a request nobody needs to answer.
  FirstPhase first = ChooseFirstPhase(call, journal.workspace_id);
  if (first.failure) return Answer(*first.failure);
  base::Result<std::string> operation_id = publish::NewPublishOperationID(Random());
  if (!operation_id.ok()) return Answer(kRetryable);
  localsync::Journal fresh;
  fresh.operation_id = *operation_id;
  fresh.kind = JournalKind::kEdit;
  fresh.server_origin = journal.server_origin;
  fresh.artifact_slug = journal.artifact_slug;
  fresh.workspace_id = journal.workspace_id;
  fresh.device_id = journal.device_id;
  fresh.idempotency_key = call.input.idempotency_key;
  fresh.phase = first.phase;
  fresh.durable_registration = journal.durable_registration;
  fresh.principal_user_id = journal.principal_user_id;
  fresh.resume_action = journal.resume_action;
  if (auto failed = Persist(call.control, fresh, localsync::PhaseText(fresh.phase), kRetryable)) return Answer(*failed);
  return AdvanceEditRequest(call, std::move(fresh));
}

EditCoordinator::FirstPhase EditCoordinator::ChooseFirstPhase(Call& call, std::string_view workspace_id) {
  base::Result<apiclient::ArtifactSummary> artifact = call.client.GetArtifact(call.ctx, call.input.artifact_slug);
  if (!artifact.ok()) return {EditRequestReadFailure(artifact.error(), kAccessLost)};
  const int rank = apiclient::Rank(artifact->permission);
  if (rank < 2) return {kAccessLost};
  const bool has_workspace = !NoWorkspace(workspace_id);
  // A folder without a workspace has no lease to be held yet.
  bool idle = true;
  if (has_workspace) {
    base::Result<apiclient::LeaseStatus> lease =
        call.client.GetLeaseStatus(call.ctx, call.input.artifact_slug, *uuid::ParseCanonical(workspace_id));
    if (!lease.ok()) return {EditRequestReadFailure(lease.error(), kWorkspaceInvalid)};
    idle = lease->state == apiclient::LeaseStatusState::kIdle;
  }
  if (call.ctx.Done()) return {kRetryable};
  if (rank < 3 || !idle) return {std::nullopt, JournalPhase::kEditRequested};
  return {std::nullopt, has_workspace ? JournalPhase::kEditDirectAcquiring : JournalPhase::kEditDirectRegistering};
}

}  // namespace mcpserver::edit
