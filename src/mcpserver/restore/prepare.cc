// The prepare of a restore: the folder's local state must be the artifact's current revision, the
// person at least an editor, the source revision readable; the edit lease is renewed (when an edit
// journal holds it for this restore) or acquired, and one confirmation hash covers everything the
// commit will do. Nothing is written to disk but the removal of an edit intent's journal that is
// over and of what a finished operation left under its completed name. A restore already journaled in the folder is offered for commit again, or, when it paused
// for a person, asks to confirm the overwrite anew.
#include <algorithm>

#include "apiclient/errors.h"
#include "content/content.h"
#include "localpublish/errors.h"
#include "localsync/control.h"
#include "localsync/control_cleanup.h"
#include "localsync/ended_edit.h"
#include "localsync/errors.h"
#include "localsync/journal_holder.h"
#include "localsync/journal_validators.h"
#include "localsync/native_policy.h"
#include "localsync/pull_api_client.h"
#include "mcpserver/answer_words.h"
#include "mcpserver/credential_answers.h"
#include "mcpserver/pending_journal.h"
#include "mcpserver/pull/coordinator.h"
#include "mcpserver/restore/coordinator.h"
#include "platform/path_policy.h"

namespace mcpserver::restore {
namespace {

using localsync::JournalKind;
using localsync::JournalPhase;

// The answer when the role is below editor, when the service refuses a lease, and when a renewal
// does not return the lease the edit journal names.
constexpr Words kEditRequired{"edit_required", "request_edit"};
// Caps only the paths shown in an answer. The confirmation hash is taken over the uncut list, so
// with 35 overwritten paths the caller sees 20 and the approval still binds all 35.
constexpr std::size_t kPathSummary = 20;

// Leaves `paths` present but empty, which is a different value from the absent list PathSummary
// gives when nothing is overwritten.
PrepareRestoreOutput Failure(Words words) {
  PrepareRestoreOutput out;
  out.status = std::string(words.status);
  out.failure_code = std::string(words.failure_code);
  out.next_action = std::string(words.next_action);
  out.paths.emplace();
  return out;
}

// A step that succeeds returns a default-built output, so every refusal has to set a status;
// without one the caller would carry on as if the step had passed.
bool Failed(const PrepareRestoreOutput& out) { return !out.status.empty(); }

// A failed service read: `missing` for "not_found", a login for "unauthenticated", else a retry.
PrepareRestoreOutput ReadFailure(const base::Error& error, Words missing) {
  std::string_view code = localsync::APIErrorCode(error);
  if (code == "not_found") return Failure(missing);
  if (code == "unauthenticated") return Failure(kLogin);
  return Failure(kRetryable);
}

PrepareRestoreOutput LockFailure(const base::Error& error) {
  // Only contention for the lock is worth a plain retry; every other lock error is answered as an
  // unavailable control folder.
  return Failure(error.Is(localsync::kErrWorkspaceBusy) ? Words{"workspace_busy", "retry_later"} : kControlUnavailable);
}

PrepareRestoreOutput LeaseFailure(const base::Error& error) {
  std::string_view code = localsync::APIErrorCode(error);
  if (code == "unauthenticated") return Failure(kLogin);
  if (code == "not_found") return Failure(kAccessLost);
  // A lease the service will not give or keep gets the same answer as a role below editor, so the
  // caller has one way on: asking for the edit.
  if (code == "lease_lost" || code == "lease_unavailable") return Failure(kEditRequired);
  return Failure(kRetryable);
}

// Compares the file lists as well as the hashes, so neither alone decides that the service's
// manifest is the one recorded in the folder.
bool SameFiles(const content::Manifest& a, const content::Manifest& b) {
  return a.hash() == b.hash() && a.files() == b.files();
}

// Keeps the order of the list it is given: 25 paths become the first 20, 3 stay 3, and none
// becomes an absent value rather than an empty list.
std::optional<std::vector<std::string>> PathSummary(const std::vector<std::string>& paths) {
  if (paths.empty()) return std::nullopt;
  std::size_t shown = std::min(paths.size(), kPathSummary);
  return std::vector<std::string>(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(shown));
}

// A pull journal counts as well when it carries a restore key, so that a restore which has reached
// its pull is resumed as a restore. A pull with an empty key is left to LoadRestoreAuthority,
// which refuses it as a pending operation.
bool RestoreFamily(const localsync::Journal& j) {
  return j.kind == JournalKind::kRestore || (j.kind == JournalKind::kPull && !j.restore_idempotency_key.empty());
}

// Expects a journal that passed RestoreFamily. The two kinds keep the key in different fields, and
// a resumed commit has to present the same key the interrupted one used.
std::string RestoreKeyOf(const localsync::Journal& j) {
  return j.kind == JournalKind::kRestore ? j.idempotency_key : j.restore_idempotency_key;
}

// A target of 0 means the journal has no result revision yet, and the next one after the base is
// assumed: base 7 with target 0 gives 8. A recorded target is used as it stands.
std::int64_t ResultRevisionOf(const localsync::Journal& j) {
  return j.target_revision != 0 ? j.target_revision : j.base_revision + 1;
}

// The user who started the operation is stored in a different field for each kind; reading the
// wrong one would refuse the rightful user.
bool PrincipalMatches(const localsync::Journal& j, const credentialstore::Installation& installation) {
  const std::string& principal =
      j.kind == JournalKind::kRestore ? j.restore_principal_user_id : j.pull_principal_user_id;
  return principal == installation.user_id.String();
}

}  // namespace

// Both the confirmation nonce and the restore key are drawn from here, so a source set in the
// options determines both.
crypto::RandomSource& RestoreCoordinator::Random() const {
  return options_.random != nullptr ? *options_.random : crypto::SystemRandom();
}

void ReleaseRestoreLease(const base::Context& ctx, const PreparedRestore& prepared) {
  // A renewed lease has a client but is not owned, and a resumed restore has neither, so both pass
  // through here without a request. Releasing them would take the lease from the journal that
  // still depends on it.
  if (!prepared.owns_lease || !prepared.client) return;
  base::ConsumeError(prepared.client->ReleaseLease(ctx, prepared.summary.public_slug, prepared.condition));
}

void RestoreCoordinator::ReleasePreparedLease(const base::Context& ctx) {
  // Moving out of an optional leaves it engaged with a moved-from value, hence the reset. The
  // member is empty before the release request goes out, whatever that request's outcome.
  std::optional<PreparedRestore> previous = std::move(prepared_);
  prepared_.reset();
  if (previous) ReleaseRestoreLease(ctx, *previous);
}

PrepareRestoreOutput RestoreCoordinator::Prepare(const base::Context& ctx, const PrepareRestoreInput& input) {
  std::lock_guard lock(mu_);
  // Whatever this call answers, an earlier prepare can no longer be committed.
  ReleasePreparedLease(ctx);
  return PrepareLocked(ctx, input);
}

// The order matters: input, folder and credentials first, then journals, then the state under the
// workspace lock, then the service reads, and the lease last. A refusal before the lease step
// therefore has nothing to give back; after it, only a failure to draw random values remains.
PrepareRestoreOutput RestoreCoordinator::PrepareLocked(const base::Context& ctx, const PrepareRestoreInput& input) {
  const platform::PathPolicy& policy = platform::NativePolicy();
  // A relative root would depend on the server process's working directory, so it is refused, as
  // are an empty root and source revisions below 1.
  if (input.workspace_root.empty() || !policy.IsAbsolute(input.workspace_root) || input.source_revision < 1) {
    return Failure(kLocalStateInvalid);
  }
  base::Result<localsync::Control> resolved = localsync::ResolveControl(input.workspace_root);
  // The resolved root must equal the cleaned form of the requested path. A folder that resolves to
  // some other path is refused instead of being restored under a name the caller did not give.
  if (!resolved.ok() || resolved->root != policy.Clean(input.workspace_root)) return Failure(kControlUnavailable);
  // Another account holds a name the folder's operations need beside it, or the folder's state, or
  // the folder itself: no restore can run here.
  if (base::Status owner = localsync::CheckOwnFolder(*resolved);
      !owner.ok() && owner.error().Is(localsync::kErrControlUnavailable)) {
    // Only kErrControlUnavailable ends the prepare; other errors from this check are passed over
    // here. This is the one refusal in the prepare that also fills `cause`.
    PrepareRestoreOutput refused = Failure(kControlUnavailable);
    refused.cause = localsync::RefusalCause(owner.error(), *resolved);
    return refused;
  }
  LoadedInstallation loaded = LoadCurrentInstallation(ctx, options_.credentials.get());
  if (loaded.failure.failed()) return Failure(CredentialWords(loaded.failure));
  // Refers into `loaded`, which lives until this function returns, and is dereferenced only after
  // the failure check above.
  const credentialstore::Installation& installation = *loaded.installation;
  // An edit intent that is over holds no lease and no operation: it does not keep a restore away.
  base::Result<bool> ended =
      localsync::RemoveEndedEditJournal(*options_.locks, options_.server_url, resolved->root);
  // Whether a journal was actually removed makes no difference; only an error stops the prepare.
  // Errors other than a needed recovery go through LockFailure, so a busy workspace is reported as
  // busy.
  if (!ended.ok()) {
    return ended.error().Is(localsync::kErrRecoveryRequired) ? Failure(kRecoveryRequired) : LockFailure(ended.error());
  }
  // Nor does another account's pull that stopped while registering its workspace.
  base::Result<bool> abandoned =
      localsync::RemoveAbandonedRegistration(*options_.locks, options_.server_url, resolved->root, installation);
  if (!abandoned.ok()) {
    return abandoned.error().Is(localsync::kErrRecoveryRequired) ? Failure(kRecoveryRequired)
                                                                 : LockFailure(abandoned.error());
  }

  bool handled = false;
  // Comes after both removals, since a journal that is over would otherwise be read as a pending
  // operation. The workspace lock this call may take is freed when it returns, before the Acquire
  // below.
  PrepareRestoreOutput existing = PrepareExistingRestore(ctx, input, *resolved, installation, handled);
  if (handled) return existing;

  // The first reading is made without the lock, because the workspace id that names the lock is
  // itself in the folder's state.
  PrepareState first{*resolved, std::nullopt, std::nullopt};
  if (PrepareRestoreOutput failed = LoadRestoreAuthority(installation, first); Failed(failed)) return failed;
  auto acquired = options_.locks->Acquire(options_.server_url, first.local->state.workspace_id);
  if (!acquired.ok()) return LockFailure(acquired.error());
  // Held until the function returns, so the scan, the service reads and the lease request all run
  // under it. The prepared restore outlives the lock but not the need for it: the lock does not
  // stay held for the commit.
  std::unique_ptr<localsync::WorkspaceLock> lock = std::move(acquired).value();
  PrepareState state{*resolved, std::nullopt, std::nullopt};
  if (PrepareRestoreOutput failed = LoadRestoreAuthority(installation, state); Failed(failed)) return failed;
  // If the state, the manifest or the edit journal changed between the two readings, another
  // operation ran before the lock was obtained. The first reading served to find the lock, and
  // continuing could bind it to the wrong workspace.
  if (!(first.local->state == state.local->state) || !(first.local->manifest == state.local->manifest) ||
      first.edit_journal != state.edit_journal) {
    return Failure(kRecoveryRequired);
  }
  // What a finished operation could not remove, a file in it being held elsewhere, goes once
  // nothing holds it; while something still does it waits for a later call.
  base::ConsumeError(localsync::CleanupCompletedResidue(*resolved));
  const localsync::State& s = state.local->state;

  base::Result<localpublish::Snapshot> scanned = options_.scanner->Scan(resolved->root);
  if (!scanned.ok() && scanned.error().Is(localpublish::kErrFileInUse)) return Failure(kWorkspaceBusy);
  // The identity is compared as well as the path, so a different folder put in place under the
  // same name since it was resolved is refused.
  if (!scanned.ok() || scanned->root != resolved->root || scanned->identity != resolved->identity) {
    return Failure(kLocalStateInvalid);
  }
  base::Result<apiclient::Client> client =
      apiclient::Client::NewAuthenticated(options_.server_url, options_.http, installation.credential);
  if (!client.ok()) return Failure(kLogin);
  std::shared_ptr<localsync::PullAPI> api = localsync::NewClientPullAPI(*client);
  base::Result<localsync::ArtifactSummary> artifact = api->GetArtifact(ctx, s.artifact_slug);
  if (!artifact.ok()) return ReadFailure(artifact.error(), kAccessLost);
  // Checked before a lease is requested, so a person without the role never takes the edit lease
  // from others.
  if (!localsync::AtLeast(artifact->permission, localsync::Permission::kEditor)) return Failure(kEditRequired);
  base::Result<localsync::Workspace> workspace = api->GetWorkspace(ctx, artifact->public_slug, s.workspace_id);
  if (!workspace.ok()) return ReadFailure(workspace.error(), kWorkspaceInvalid);
  if (workspace->workspace_id != s.workspace_id) return Failure(kWorkspaceInvalid);
  // All three revisions must agree. With 7, 7 and 7 the restore goes on and will create 8; if the
  // artifact is already at 8 while the folder's baseline is 7, the restore would replace a
  // revision the folder has not received.
  if (s.baseline_revision != artifact->current_revision || workspace->last_synced_revision != s.baseline_revision) {
    return Failure(kRecoveryRequired);
  }
  base::Result<localsync::RevisionManifest> current = api->GetManifest(ctx, artifact->public_slug, s.baseline_revision);
  if (!current.ok()) return ReadFailure(current.error(), Words{"unsafe_remote_manifest", "contact_artifact_owner"});
  // Equal revision numbers are not enough: the recorded baseline must also hold the files the
  // service has for that revision, because `dirty` is judged against the recorded one below.
  if (!SameFiles(current->manifest, state.local->manifest)) return Failure(kRecoveryRequired);
  base::Result<localsync::RevisionManifest> source = api->GetManifest(ctx, artifact->public_slug, input.source_revision);
  // A missing source is the caller's to correct by choosing another revision, unlike a missing
  // manifest of the current revision above.
  if (!source.ok()) return ReadFailure(source.error(), Words{"source_unavailable", "choose_revision"});
  // Refused before any lease is requested, so nobody is kept from editing by a restore that could
  // not be installed.
  if (!localsync::HoldableHere(source->manifest)) return Failure(Words{"unsafe_remote_manifest", "contact_artifact_owner"});

  // The lease: the edit journal's, renewed, or a fresh one this prepare owns.
  apiclient::LeaseCondition condition{localsync::UUIDOf(s.workspace_id), {}, 0};
  // Stays false for a renewed lease: that one belongs to the edit journal, and giving up this
  // prepare must not release it.
  bool owns_lease = false;
  if (state.edit_journal) {
    const localsync::Journal& j = *state.edit_journal;
    apiclient::LeaseCondition held{localsync::UUIDOf(j.workspace_id), localsync::UUIDOf(j.lease_id), j.lease_epoch};
    base::Result<apiclient::Lease> renewed = client->HeartbeatLease(ctx, s.artifact_slug, held);
    if (!renewed.ok()) return LeaseFailure(renewed.error());
    // Another id or epoch would be a different hold from the journaled one, and an answer without
    // an expiry does not show how long the lease lasts. Nothing is released here, as this prepare
    // acquired nothing.
    if (renewed->id != held.lease_id || renewed->epoch != held.lease_epoch || renewed->expires_at.IsZero()) {
      return Failure(kEditRequired);
    }
    condition.lease_id = renewed->id;
    condition.lease_epoch = renewed->epoch;
  } else {
    base::Result<apiclient::Lease> granted = client->AcquireLease(ctx, s.artifact_slug, condition.workspace_id);
    // An answer the client refuses may still name a lease that is now held: it is given back.
    const apiclient::UnusableLease* unusable = granted.ok() ? nullptr : granted.error().As<apiclient::UnusableLease>();
    if (unusable != nullptr) {
      apiclient::LeaseCondition named{condition.workspace_id, unusable->lease_id, unusable->epoch};
      base::ConsumeError(client->ReleaseLease(ctx, s.artifact_slug, named));
      return Failure(kRetryable);
    }
    if (!granted.ok()) return LeaseFailure(granted.error());
    // The client accepted this answer, so the lease is held on the service; it has to be returned
    // before refusing, or it would block editing until it expires.
    if (granted->expires_at.IsZero()) {
      base::ConsumeError(client->ReleaseLease(ctx, s.artifact_slug,
                                              {condition.workspace_id, granted->id, granted->epoch}));
      return Failure(kRetryable);
    }
    condition.lease_id = granted->id;
    condition.lease_epoch = granted->epoch;
    owns_lease = true;
  }

  base::Result<std::string> nonce = pull::PullNonce(Random());
  // The second value is drawn only if the first succeeded; otherwise the first error is carried
  // over, so one check covers both.
  base::Result<std::string> key = nonce.ok() ? pull::PullNonce(Random()) : nonce;
  if (!key.ok()) {
    // The lease is not in `prepared_` yet, so the next prepare would not find it to release; it is
    // given back here.
    if (owns_lease) base::ConsumeError(client->ReleaseLease(ctx, s.artifact_slug, condition));
    return Failure(kRetryable);
  }
  const content::Manifest& snapshot = scanned->manifest;
  // `dirty` compares the folder with its baseline and decides whether a backup is required; the
  // overwrite list compares the folder with the source revision. They answer different questions
  // and neither follows from the other.
  bool dirty = !content::SameContent(snapshot, state.local->manifest);
  std::vector<std::string> overwrite = pull::PullOverwritePaths(snapshot, source->manifest);

  PreparedRestore prepared;
  pull::RestoreConfirmation& c = prepared.confirmation;
  // A fresh nonce in the hashed record gives each prepare its own hash, even when folder and
  // artifact have not changed, so an approval belongs to one prepare.
  c.nonce = *nonce;
  // Ties the approval to this server, this folder's identity and this device.
  c.root_identity_hash = pull::PullRootIdentityHash(options_.server_url, resolved->identity,
                                                    installation.device_id.String());
  c.artifact_slug = artifact->public_slug;
  c.workspace_id = s.workspace_id;
  // Equal to `base_revision` below, since a difference between the two was refused earlier.
  c.local_revision = s.baseline_revision;
  c.local_manifest_hash = state.local->manifest.hash();
  c.snapshot_manifest_hash = snapshot.hash();
  c.source_revision = input.source_revision;
  c.source_manifest_hash = source->manifest.hash();
  c.base_revision = artifact->current_revision;
  c.result_revision = artifact->current_revision + 1;
  c.lease_id = condition.lease_id.String();
  c.lease_epoch = condition.lease_epoch;
  c.dirty = dirty;
  c.overwrite_paths_hash = pull::PullOverwritePathsHash(overwrite);
  // Must follow the last assignment to `c`, which refers into `prepared`: a field set after this
  // line would reach the commit without being covered by the hash the person approves.
  prepared.confirmation_id = pull::RestoreConfirmationHash(c);
  prepared.root = resolved->root;
  prepared.installation = installation;
  prepared.local = state.local;
  prepared.snapshot = *scanned;
  prepared.summary = *artifact;
  prepared.workspace = *workspace;
  prepared.source = *source;
  prepared.current = *current;
  prepared.condition = condition;
  prepared.owns_lease = owns_lease;
  prepared.client = *client;
  prepared.edit_journal = state.edit_journal;
  // A separate random value, not reused from the nonce and not among the confirmation fields.
  prepared.restore_key = "ck_" + *key;

  PrepareRestoreOutput out;
  out.status = "confirmation_required";
  out.next_action = "confirm_restore";
  out.artifact_slug = artifact->public_slug;
  out.source_revision = input.source_revision;
  out.base_revision = artifact->current_revision;
  out.result_revision = artifact->current_revision + 1;
  out.manifest_hash = source->manifest.hash();
  out.file_count = source->manifest.file_count();
  out.total_bytes = source->manifest.total_bytes();
  out.dirty = dirty;
  out.backup_required = dirty;
  out.paths = PathSummary(overwrite);
  out.confirmation_hash = prepared.confirmation_id;
  // Last step, after `out` has copied the confirmation id. From here the lease stays held until a
  // commit uses it or the next prepare gives it back.
  prepared_ = std::move(prepared);
  return out;
}

// Run twice by PrepareLocked, before and under the lock, so it only reads the disk and writes its
// findings to `state`.
PrepareRestoreOutput RestoreCoordinator::LoadRestoreAuthority(const credentialstore::Installation& installation,
                                                              PrepareState& state) const {
  base::Result<localsync::Control> control = localsync::ExistingControl(state.resolved.root);
  if (control.ok()) {
    base::Result<localsync::Journal> journal = localsync::LoadJournal(*control);
    if (!journal.ok()) return Failure(kRecoveryRequired);
    const localsync::Journal& j = *journal;
    if (j.kind == JournalKind::kWatch && j.phase == JournalPhase::kWatchDeletionPending) {
      return Failure(Words{"deletion_confirmation_required", "prepare_publish"});
    }
    // The one journal a new restore may start over: an acquired edit that names the restore as its
    // next step, from the same server, device and user. A mismatch in any of these is answered as
    // a pending operation.
    bool handover = j.kind == JournalKind::kEdit && j.phase == JournalPhase::kEditAcquired &&
                    j.resume_action == "prepare_restore" && j.server_origin == options_.server_url &&
                    j.device_id == installation.device_id.String() &&
                    j.principal_user_id == installation.user_id.String();
    if (!handover) return Failure(PendingJournalAnswer(j, options_.server_url, installation));
    state.edit_journal = j;
  } else if (!control.error().Is(localsync::kErrJournalMissing)) {
    return Failure(kRecoveryRequired);
  }
  base::Result<localsync::LocalBaseline> local = localsync::LoadBaseline(state.resolved.root);
  // A baseline of another server or device is no basis for a restore. An edit journal must also
  // name the baseline's artifact and workspace, since its lease is the one that will be renewed.
  if (!local.ok() || local->state.server_origin != options_.server_url ||
      local->state.device_id != installation.device_id.String() ||
      (state.edit_journal && (state.edit_journal->artifact_slug != local->state.artifact_slug ||
                              state.edit_journal->workspace_id != local->state.workspace_id))) {
    return Failure(kLocalStateInvalid);
  }
  state.local = std::move(local).value();
  return {};
}

PrepareRestoreOutput RestoreCoordinator::PrepareExistingRestore(const base::Context& ctx,
                                                                const PrepareRestoreInput& input,
                                                                const localsync::Control& resolved,
                                                                const credentialstore::Installation& installation,
                                                                bool& handled) {
  // Starts true so that every refusal below is final. It turns false only when there is no journal
  // or the journal belongs to another kind of operation.
  handled = true;
  base::Result<localsync::Control> control = localsync::ExistingControl(resolved.root);
  if (!control.ok()) {
    // With no journal, `handled` is false and the caller ignores the failure returned here.
    handled = !control.error().Is(localsync::kErrJournalMissing);
    return Failure(kRecoveryRequired);
  }
  base::Result<localsync::Journal> journal = localsync::LoadJournal(*control);
  if (!journal.ok()) return Failure(kRecoveryRequired);
  const localsync::Journal& j = *journal;
  if (!RestoreFamily(j)) {
    handled = false;
    return {};
  }
  if (j.server_origin != options_.server_url || j.device_id != installation.device_id.String() ||
      !PrincipalMatches(j, installation)) {
    return Failure(PendingJournalAnswer(j, options_.server_url, installation));
  }
  // A journaled restore of revision 3 is not replaced by a request for revision 5; the first has
  // to be finished.
  if (j.source_revision != input.source_revision) return Failure(kRecoveryRequired);
  auto acquired = options_.locks->Acquire(options_.server_url, j.workspace_id);
  if (!acquired.ok()) return LockFailure(acquired.error());
  std::unique_ptr<localsync::WorkspaceLock> lock = std::move(acquired).value();
  base::Result<localsync::Journal> again = localsync::LoadJournal(*control);
  // The journal was first read without the lock. If it changed or vanished meanwhile, another
  // process was working on the restore and the copy in hand must not be offered.
  if (!again.ok() || !(*again == j)) return Failure(kRecoveryRequired);
  if (j.kind == JournalKind::kRestore && j.phase == JournalPhase::kRestoreLocalConfirmationRequired) {
    return PrepareLocalConfirmation(ctx, resolved, installation, j);
  }
  // The journaled hash is handed back unchanged for the commit to present, so a malformed one is
  // refused here.
  if (!pull::ConfirmationHashForm(j.confirmation_hash)) return Failure(kRecoveryRequired);

  PreparedRestore prepared;
  prepared.root = resolved.root;
  prepared.installation = installation;
  prepared.summary.public_slug = j.artifact_slug;
  prepared.source.revision = j.source_revision;
  // Taken from the journal with no request to the service. `owns_lease` and `client` keep their
  // empty defaults, so a later prepare leaves this lease alone.
  prepared.condition = {localsync::UUIDOf(j.workspace_id), localsync::UUIDOf(j.lease_id), j.lease_epoch};
  prepared.restore_key = RestoreKeyOf(j);
  pull::RestoreConfirmation& c = prepared.confirmation;
  c.artifact_slug = j.artifact_slug;
  c.snapshot_manifest_hash = j.dirty_manifest_hash;
  c.source_revision = j.source_revision;
  c.source_manifest_hash = j.manifest_hash;
  c.base_revision = j.base_revision;
  c.result_revision = ResultRevisionOf(j);
  c.lease_id = j.lease_id;
  c.lease_epoch = j.lease_epoch;
  c.dirty = j.force;
  // Not recomputed: the nonce and other hashed fields are not filled here, so a new hash would not
  // match the one already approved.
  prepared.confirmation_id = j.confirmation_hash;
  prepared.recovery = true;
  prepared_ = std::move(prepared);

  PrepareRestoreOutput out;
  out.status = "recovery_pending";
  out.next_action = "commit_restore";
  out.artifact_slug = j.artifact_slug;
  out.source_revision = j.source_revision;
  out.base_revision = j.base_revision;
  out.result_revision = ResultRevisionOf(j);
  out.manifest_hash = j.manifest_hash;
  out.dirty = j.force;
  out.backup_required = j.force;
  out.paths.emplace();
  out.confirmation_hash = j.confirmation_hash;
  return out;
}

// Runs under the lock PrepareExistingRestore holds. The approval has to be given anew because it
// must cover the folder as it is now, so the folder is scanned again and a new hash is made.
PrepareRestoreOutput RestoreCoordinator::PrepareLocalConfirmation(const base::Context& ctx,
                                                                  const localsync::Control& resolved,
                                                                  const credentialstore::Installation& installation,
                                                                  const localsync::Journal& j) {
  base::Result<localsync::LocalBaseline> local = localsync::LoadBaseline(resolved.root);
  // The folder must still stand at the revision the restore started from: with base 7 and target
  // 8, a baseline of 8 is refused.
  if (!local.ok() || local->state.server_origin != j.server_origin || local->state.artifact_slug != j.artifact_slug ||
      local->state.workspace_id != j.workspace_id || local->state.device_id != installation.device_id.String() ||
      local->state.baseline_revision != j.base_revision) {
    return Failure(kLocalStateInvalid);
  }
  base::Result<localpublish::Snapshot> scanned = options_.scanner->Scan(resolved.root);
  if (!scanned.ok() && scanned.error().Is(localpublish::kErrFileInUse)) return Failure(kWorkspaceBusy);
  if (!scanned.ok() || scanned->root != resolved.root || scanned->identity != resolved.identity) {
    return Failure(kLocalStateInvalid);
  }
  base::Result<apiclient::Client> client =
      apiclient::Client::NewAuthenticated(options_.server_url, options_.http, installation.credential);
  if (!client.ok()) return Failure(kLogin);
  std::shared_ptr<localsync::PullAPI> api = localsync::NewClientPullAPI(*client);
  // Reads the target revision, not the source, because that is what will be installed.
  base::Result<localsync::RevisionManifest> restored = api->GetManifest(ctx, j.artifact_slug, j.target_revision);
  if (!restored.ok()) {
    std::string_view code = localsync::APIErrorCode(restored.error());
    if (code == "unauthenticated") return Failure(kLogin);
    if (code == "not_found" || code == "target_binding_expired") return Failure(kRecoveryRequired);
    return Failure(kRetryable);
  }
  // The target's content must be what the journal recorded, or the person would approve
  // overwriting files with something else.
  if (restored->manifest.hash() != j.manifest_hash) return Failure(kRecoveryRequired);
  base::Result<std::string> nonce = pull::PullNonce(Random());
  if (!nonce.ok()) return Failure(kRetryable);
  const content::Manifest& snapshot = scanned->manifest;
  std::vector<std::string> overwrite = pull::PullOverwritePaths(snapshot, restored->manifest);
  // Judged from the new scan and not from the journal's `force`, since files may have been edited
  // while the restore was paused.
  bool dirty = !content::SameContent(snapshot, local->manifest);

  PreparedRestore prepared;
  pull::RestoreConfirmation& c = prepared.confirmation;
  c.nonce = *nonce;
  c.root_identity_hash = pull::PullRootIdentityHash(options_.server_url, resolved.identity,
                                                    installation.device_id.String());
  c.artifact_slug = j.artifact_slug;
  c.workspace_id = j.workspace_id;
  c.local_revision = j.base_revision;
  c.local_manifest_hash = local->manifest.hash();
  c.snapshot_manifest_hash = snapshot.hash();
  c.source_revision = j.source_revision;
  c.source_manifest_hash = j.manifest_hash;
  c.base_revision = j.base_revision;
  c.result_revision = j.target_revision;
  c.lease_id = j.lease_id;
  c.lease_epoch = j.lease_epoch;
  c.dirty = dirty;
  c.overwrite_paths_hash = pull::PullOverwritePathsHash(overwrite);
  prepared.confirmation_id = pull::RestoreConfirmationHash(c);
  prepared.root = resolved.root;
  prepared.installation = installation;
  prepared.local = *local;
  prepared.snapshot = *scanned;
  prepared.summary.public_slug = j.artifact_slug;
  // Pairs the source's number with the target's manifest; the check above showed that its hash is
  // the one journaled for this restore.
  prepared.source = {j.source_revision, restored->manifest};
  prepared.condition = {localsync::UUIDOf(j.workspace_id), localsync::UUIDOf(j.lease_id), j.lease_epoch};
  prepared.restore_key = j.idempotency_key;
  // Marks a resumption although the baseline and snapshot are filled in, unlike the other
  // resumption, which has only journal values.
  prepared.recovery = true;

  PrepareRestoreOutput out;
  out.status = "local_confirmation_required";
  out.next_action = "confirm_local_overwrite";
  out.artifact_slug = j.artifact_slug;
  out.source_revision = j.source_revision;
  out.base_revision = j.base_revision;
  out.result_revision = j.target_revision;
  out.manifest_hash = j.manifest_hash;
  out.file_count = restored->manifest.file_count();
  out.total_bytes = restored->manifest.total_bytes();
  out.dirty = dirty;
  out.backup_required = dirty;
  out.paths = PathSummary(overwrite);
  out.confirmation_hash = prepared.confirmation_id;
  prepared_ = std::move(prepared);
  return out;
}

}  // namespace mcpserver::restore
