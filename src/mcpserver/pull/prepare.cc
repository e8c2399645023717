// The prepare of a pull: which artifact and revision the folder would receive, what the folder
// and its local state hold, what of it would be replaced, and one confirmation hash over all of
// it. Nothing of the new pull is written, on disk or on the service; the workspace lock is held
// only while the disk is read the second time and the service is asked. What an earlier
// operation left is ended first (an interrupted pull, an edit intent that is over), and a folder
// found up to date under an edit lease acquired for this pull ends that lease.
#include <map>

#include "apiclient/errors.h"
#include "content/content.h"
#include "domain/errors.h"
#include "localpublish/errors.h"
#include "localsync/completed_form.h"
#include "localsync/control.h"
#include "localsync/control_cleanup.h"
#include "localsync/ended_edit.h"
#include "localsync/errors.h"
#include "localsync/folder_path.h"
#include "localsync/native_policy.h"
#include "localsync/pull_api_client.h"
#include "mcpserver/answer_words.h"
#include "mcpserver/credential_answers.h"
#include "mcpserver/pending_journal.h"
#include "mcpserver/pull/coordinator.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "publicslug/publicslug.h"

namespace mcpserver::pull {
namespace {

using localsync::JournalKind;
using localsync::JournalPhase;

constexpr Words kTargetRequired{"target_required", "choose_artifact"};
constexpr Words kUnsafeManifest{"unsafe_remote_manifest", "contact_artifact_owner"};
constexpr std::size_t kPathSummary = 20;

PreparePullOutput Failure(Words words) {
  PreparePullOutput out;
  out.status = std::string(words.status);
  out.failure_code = std::string(words.failure_code);
  out.next_action = std::string(words.next_action);
  out.paths.emplace();
  return out;
}

bool Failed(const PreparePullOutput& out) { return !out.status.empty(); }

// A failed service read: `missing` for "not_found", a login for "unauthenticated", else a retry.
PreparePullOutput ReadFailure(const base::Error& error, Words missing) {
  std::string_view code = localsync::APIErrorCode(error);
  if (code == "not_found") return Failure(missing);
  if (code == "unauthenticated") return Failure(kLogin);
  return Failure(kRetryable);
}

PreparePullOutput LockFailure(const base::Error& error) {
  return Failure(error.Is(localsync::kErrWorkspaceBusy) ? Words{"workspace_busy", "retry_later"} : kControlUnavailable);
}

PreparePullOutput ScanFailure(const base::Error& error) {
  if (error.Is(localpublish::kErrFileInUse)) return Failure(kWorkspaceBusy);
  return Failure(error.Is(domain::kErrQuotaExceeded) ? Words{"quota_exceeded", "reduce_workspace_size"}
                                                           : kLocalStateInvalid);
}

bool NoWorkspace(std::string_view workspace_id) { return workspace_id.empty() || workspace_id == localsync::kNilUUID; }

// An unbound folder may receive a pull only while it holds nothing at all, hidden entries included.
bool PullEmptyWorkspace(const std::string& root) {
  base::Result<std::vector<platform::DirEntry>> entries = platform::ReadDir(root);
  return entries.ok() && entries->empty();
}

// The local state of two readings of the disk is the same, every field and the whole manifest.
bool SameLocal(const std::optional<localsync::LocalBaseline>& a, const std::optional<localsync::LocalBaseline>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->state == b->state && a->manifest == b->manifest);
}

std::optional<std::vector<std::string>> PathSummary(const std::vector<std::string>& paths) {
  if (paths.empty()) return std::nullopt;
  std::size_t shown = std::min(paths.size(), kPathSummary);
  return std::vector<std::string>(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(shown));
}

// The target of the pull: the artifact's current revision and its manifest, which names only files
// this system can hold.
PreparePullOutput ReadPullTarget(const base::Context& ctx, localsync::PullAPI& api,
                                 const localsync::ArtifactSummary& artifact, localsync::RevisionManifest& target) {
  if (artifact.current_revision == 0) {
    base::Result<content::Manifest> empty = content::BuildManifest({});
    if (!empty.ok()) return Failure(kUnsafeManifest);
    target = localsync::RevisionManifest{0, std::move(empty).value()};
    return {};
  }
  base::Result<localsync::RevisionManifest> read = api.GetManifest(ctx, artifact.public_slug, artifact.current_revision);
  if (read.ok()) {
    if (!localsync::HoldableHere(read->manifest)) return Failure(kUnsafeManifest);
    target = std::move(read).value();
    return {};
  }
  std::string_view code = localsync::APIErrorCode(read.error());
  if (code == "not_found") return Failure(kUnsafeManifest);
  if (code == "unauthenticated") return Failure(kLogin);
  if (!code.empty() || read.error().Is(apiclient::kRequestFailed)) return Failure(kRetryable);
  return Failure(kUnsafeManifest);
}

}  // namespace

std::vector<std::string> PullOverwritePaths(const content::Manifest& local, const content::Manifest& target) {
  std::map<std::string_view, const content::File*> local_files;
  std::map<std::string_view, const content::File*> target_files;
  for (const content::File& file : local.files()) local_files.emplace(file.path, &file);
  for (const content::File& file : target.files()) target_files.emplace(file.path, &file);
  std::vector<std::string> paths;
  for (const auto& [path, file] : local_files) {
    auto other = target_files.find(path);
    if (other == target_files.end() || !content::SameContent(*other->second, *file)) paths.emplace_back(path);
  }
  for (const auto& [path, file] : target_files) {
    if (!local_files.contains(path)) paths.emplace_back(path);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

PreparePullOutput PullCoordinator::Prepare(const base::Context& ctx, const PreparePullInput& input) {
  std::lock_guard lock(mu_);
  // Whatever this call answers, an earlier prepare can no longer be committed.
  prepared_.reset();
  PreparePullOutput out = PrepareLocked(ctx, input);
  // A path that holds no folder has no records to repair: whichever check met it, what stands
  // there is named.
  if (out.cause.empty() && (out.status == kLocalStateInvalid.status || out.status == kControlUnavailable.status) &&
      platform::NativePolicy().IsAbsolute(input.workspace_root)) {
    out.cause = localsync::FolderPathCause(localsync::LookAtFolderPath(input.workspace_root));
  }
  return out;
}

PreparePullOutput PullCoordinator::PrepareLocked(const base::Context& ctx, const PreparePullInput& input) {
  const platform::PathPolicy& policy = platform::NativePolicy();
  if (input.workspace_root.empty() || !policy.IsAbsolute(input.workspace_root)) return Failure(kControlUnavailable);
  if (!input.artifact_slug.empty() && !publicslug::DecodeWithPrefix("a_", input.artifact_slug).ok()) {
    return Failure(kTargetRequired);
  }
  base::Result<localsync::Control> resolved = localsync::ResolveControl(input.workspace_root);
  if (!resolved.ok() || resolved->root != policy.Clean(input.workspace_root)) return Failure(kControlUnavailable);
  // Another account holds a name the folder's operations need beside it, or the folder's state: no
  // pull can run here. Nor into another account's folder, which the pull would make the user's.
  if (base::Status owner = localsync::CheckOwnFolder(*resolved);
      !owner.ok() && owner.error().Is(localsync::kErrControlUnavailable)) {
    PreparePullOutput refused = Failure(kControlUnavailable);
    refused.cause = localsync::RefusalCause(owner.error(), *resolved);
    return refused;
  }
  LoadedInstallation loaded = LoadCurrentInstallation(ctx, options_.credentials.get());
  if (loaded.failure.failed()) return Failure(CredentialWords(loaded.failure));
  const credentialstore::Installation& installation = *loaded.installation;
  if (PreparePullOutput failed = SettlePending(ctx, *resolved, installation); Failed(failed)) return failed;

  PrepareState state{*resolved, std::nullopt, std::nullopt};
  if (PreparePullOutput failed = LoadPrepareAuthority(input, installation, state); Failed(failed)) return failed;
  std::unique_ptr<localsync::WorkspaceLock> lock;
  if (!NoWorkspace(state.workspace_id)) {
    auto acquired = options_.locks->Acquire(options_.server_url, state.workspace_id);
    if (!acquired.ok()) return LockFailure(acquired.error());
    lock = std::move(acquired).value();
    // Another operation may have changed the folder before the lock was had.
    PrepareState again{*resolved, std::nullopt, std::nullopt};
    if (PreparePullOutput failed = LoadPrepareAuthority(input, installation, again); Failed(failed)) return failed;
    if (!SameLocal(state.local, again.local) || state.journal != again.journal ||
        state.workspace_id != again.workspace_id) {
      return Failure(kRecoveryRequired);
    }
    state = std::move(again);
    // What a finished operation could not remove, a file in it being held elsewhere, goes once
    // nothing holds it; while something still does it waits for a later call.
    base::ConsumeError(localsync::CleanupCompletedResidue(*resolved));
  }

  base::Result<localpublish::Snapshot> scanned = options_.scanner->ScanDigests(resolved->root);
  if (!scanned.ok()) return ScanFailure(scanned.error());
  if (scanned->root != resolved->root || scanned->identity != resolved->identity) return Failure(kLocalStateInvalid);
  if (!state.local && !state.journal && !PullEmptyWorkspace(resolved->root)) return Failure(kLocalStateInvalid);
  std::string slug = state.journal ? state.journal->artifact_slug
                     : state.local ? state.local->state.artifact_slug
                                   : input.artifact_slug;
  if (slug.empty()) return Failure(kTargetRequired);

  base::Result<apiclient::Client> client =
      apiclient::Client::NewAuthenticated(options_.server_url, options_.http, installation.credential);
  if (!client.ok()) return Failure(kLogin);
  std::shared_ptr<localsync::PullAPI> api = localsync::NewClientPullAPI(*client);
  base::Result<localsync::ArtifactSummary> artifact = api->GetArtifact(ctx, slug);
  if (!artifact.ok()) return ReadFailure(artifact.error(), kAccessLost);
  if (artifact->public_slug != slug || !localsync::AtLeast(artifact->permission, localsync::Permission::kCommenter)) {
    return Failure(kAccessLost);
  }

  PreparedPull prepared;
  prepared.root = resolved->root;
  prepared.identity = resolved->identity;
  prepared.installation = installation;
  prepared.permission = artifact->permission;
  prepared.has_local = state.local.has_value();
  prepared.journal = state.journal;
  prepared.workspace.workspace_id = state.workspace_id;
  if (!NoWorkspace(state.workspace_id)) {
    if (PreparePullOutput failed = ReadRegistration(ctx, *api, *artifact, prepared); Failed(failed)) return failed;
  }
  if (PreparePullOutput failed = ReadPullTarget(ctx, *api, *artifact, prepared.target); Failed(failed)) return failed;
  const content::Manifest& target = prepared.target.manifest;

  content::Manifest local_manifest;
  std::int64_t local_revision = 0;
  if (state.local) {
    local_manifest = state.local->manifest;
    local_revision = state.local->state.baseline_revision;
  } else {
    base::Result<content::Manifest> empty = content::BuildManifest({});
    if (!empty.ok()) return Failure(kRecoveryRequired);
    local_manifest = std::move(empty).value();
  }
  const content::Manifest& snapshot = scanned->manifest;
  // A folder of another device is never up to date here: only a pull binds it to this one. An
  // artifact without a revision has nothing to pull anywhere: no pull of it can be begun, so none
  // is offered for a commit that could only send the agent back here.
  const bool ours = state.local && !NoWorkspace(state.workspace_id);
  const bool nothing_to_pull = prepared.target.revision == 0;
  if (nothing_to_pull || (ours && local_revision == prepared.target.revision &&
                          content::SameContent(snapshot, target) && content::SameContent(local_manifest, target))) {
    if (state.journal) {
      if (PreparePullOutput failed = EndEditHandover(ctx, *client, *resolved, *state.journal); Failed(failed)) {
        return failed;
      }
    }
    PreparePullOutput out = Failure(Words{"up_to_date", "done"});
    out.artifact_slug = slug;
    out.target_revision = prepared.target.revision;
    out.manifest_hash = target.hash();
    out.file_count = target.file_count();
    out.total_bytes = target.total_bytes();
    return out;
  }
  bool dirty = !content::SameContent(snapshot, local_manifest);
  std::vector<std::string> overwrite = PullOverwritePaths(snapshot, target);
  base::Result<std::string> nonce = PullNonce(options_.random != nullptr ? *options_.random : crypto::SystemRandom());
  if (!nonce.ok()) return Failure(kRetryable);

  PullConfirmation& c = prepared.confirmation;
  c.nonce = *nonce;
  c.root_identity_hash =
      PullRootIdentityHash(options_.server_url, resolved->identity, installation.device_id.String());
  c.artifact_slug = slug;
  c.workspace_id = NoWorkspace(state.workspace_id) ? std::string() : state.workspace_id;
  c.local_revision = local_revision;
  c.local_manifest_hash = local_manifest.hash();
  c.snapshot_manifest_hash = snapshot.hash();
  c.target_revision = prepared.target.revision;
  c.target_manifest_hash = target.hash();
  c.dirty = dirty;
  c.force = dirty;
  c.overwrite_paths_hash = PullOverwritePathsHash(overwrite);
  prepared.hash = PullConfirmationHash(c);

  PreparePullOutput out;
  out.status = dirty ? "confirmation_required" : "prepared";
  out.next_action = dirty ? "confirm_pull" : "commit_pull";
  out.artifact_slug = slug;
  out.target_revision = prepared.target.revision;
  out.manifest_hash = target.hash();
  out.file_count = target.file_count();
  out.total_bytes = target.total_bytes();
  out.dirty = dirty;
  out.backup_required = dirty;
  out.paths = PathSummary(overwrite);
  out.confirmation_hash = prepared.hash;
  prepared_ = std::move(prepared);
  return out;
}

PreparePullOutput PullCoordinator::SettlePending(const base::Context& ctx, const localsync::Control& resolved,
                                                 const credentialstore::Installation& installation) const {
  // Pending too: the control directory of a pull moved to a completed name, which the engine takes
  // back (or names).
  auto free = [&resolved] {
    base::Result<bool> present = localsync::PathExists(resolved.path);
    return present.ok() && !*present && localsync::CheckDisplacedControl(resolved).ok();
  };
  base::Result<bool> present = localsync::PathExists(resolved.path);
  if (!present.ok() || free()) return {};
  base::Result<bool> ended =
      localsync::RemoveEndedEditJournal(*options_.locks, options_.server_url, resolved.root);
  if (!ended.ok()) {
    return ended.error().Is(localsync::kErrRecoveryRequired) ? Failure(kRecoveryRequired) : LockFailure(ended.error());
  }
  if (*ended) return {};
  std::shared_ptr<PullRunner> runner = options_.runner;
  if (runner == nullptr) {
    base::Result<std::shared_ptr<PullRunner>> built = NewPullRunner(installation);
    // Without an engine nothing is recovered; the reads below answer what the folder holds.
    if (!built.ok()) return {};
    runner = std::move(built).value();
  }
  localsync::Result recovered = runner->RecoverPending(ctx, resolved.root);
  if (recovered.empty()) return {};
  // Finished, rolled back or abandoned: the folder is free and is prepared as it now is.
  if (free()) return {};
  switch (recovered.status) {
    case localsync::PullStatus::kWorkspaceBusy: return Failure(Words{"workspace_busy", "retry_later"});
    case localsync::PullStatus::kServerUnavailable: return Failure(kRetryable);
    case localsync::PullStatus::kAuthenticationRequired: return Failure(kLogin);
    case localsync::PullStatus::kWorkspaceControlUnavailable: {
      PreparePullOutput refused = Failure(kControlUnavailable);
      refused.cause = recovered.cause;
      return refused;
    }
    // Done on the service, but the folder's state could not be written (a read-only folder).
    case localsync::PullStatus::kLocalStateRecoveryRequired:
      return Failure(Words{"local_state_recovery_required", "recover_local_state"});
    default: return Failure(kRecoveryRequired);
  }
}

PreparePullOutput PullCoordinator::EndEditHandover(const base::Context& ctx, const apiclient::Client& client,
                                                   const localsync::Control& resolved,
                                                   const localsync::Journal& edit) const {
  apiclient::LeaseCondition condition{localsync::UUIDOf(edit.workspace_id), localsync::UUIDOf(edit.lease_id),
                                      edit.lease_epoch};
  base::Status released = client.ReleaseLease(ctx, edit.artifact_slug, condition);
  // "lease_lost": the service holds no such lease any more, which is the end wanted. Any other
  // failure keeps the journal, so the lease can still be given back.
  if (!released.ok()) {
    std::string_view code = localsync::APIErrorCode(released.error());
    if (code == "unauthenticated") return Failure(kLogin);
    if (code != "lease_lost") return Failure(kRetryable);
  }
  base::Result<localsync::Control> control = localsync::ExistingControl(resolved.root);
  base::Result<localsync::Journal> journal =
      control.ok() ? localsync::LoadJournal(*control) : base::Result<localsync::Journal>(control.error());
  if (!journal.ok() || *journal != edit || !localsync::RemoveJournal(*control).ok()) return Failure(kRecoveryRequired);
  return {};
}

PreparePullOutput PullCoordinator::LoadPrepareAuthority(const PreparePullInput& input,
                                                        const credentialstore::Installation& installation,
                                                        PrepareState& state) const {
  const std::string device_id = installation.device_id.String();
  base::Result<localsync::Control> control = localsync::ExistingControl(state.resolved.root);
  if (control.ok()) {
    base::Result<localsync::Journal> journal = localsync::LoadJournal(*control);
    if (!journal.ok()) return Failure(kRecoveryRequired);
    const localsync::Journal& j = *journal;
    if (j.kind == JournalKind::kWatch && j.phase == JournalPhase::kWatchDeletionPending) {
      return Failure(Words{"deletion_confirmation_required", "prepare_publish"});
    }
    // An acquired edit lease meant for this pull: its artifact and workspace decide the pull.
    bool handover = j.kind == JournalKind::kEdit && j.phase == JournalPhase::kEditAcquired &&
                    j.resume_action == "prepare_pull" && j.server_origin == options_.server_url &&
                    j.device_id == device_id && j.principal_user_id == installation.user_id.String() &&
                    !NoWorkspace(j.workspace_id) && (input.artifact_slug.empty() || input.artifact_slug == j.artifact_slug);
    if (!handover) return Failure(PendingJournalAnswer(j, options_.server_url, installation));
    state.journal = j;
    state.workspace_id = j.workspace_id;
  } else if (!control.error().Is(localsync::kErrJournalMissing)) {
    return Failure(kRecoveryRequired);
  }

  base::Result<localsync::LocalBaseline> local = localsync::LoadBaseline(state.resolved.root);
  if (!local.ok()) {
    if (!local.error().Is(localsync::kErrStateMissing)) return Failure(kLocalStateInvalid);
    if (input.artifact_slug.empty() && !state.journal) return Failure(kTargetRequired);
    return {};
  }
  const localsync::State& s = local->state;
  // The folder holds another artifact, or one of another service: said with the one it holds, which
  // a pull without an artifact goes on with.
  if (s.server_origin != options_.server_url || (!input.artifact_slug.empty() && input.artifact_slug != s.artifact_slug)) {
    PreparePullOutput held = Failure(kLocalStateInvalid);
    held.cause = s.server_origin != options_.server_url
                     ? "workspace_root was synced with another service: name a new or empty folder"
                     : "workspace_root holds artifact " + s.artifact_slug + ": pull " + input.artifact_slug +
                           " into a new or empty folder, or prepare the pull without artifact_slug to update " +
                           s.artifact_slug;
    return held;
  }
  if (state.journal && (s.device_id != device_id || state.journal->artifact_slug != s.artifact_slug ||
                        state.journal->workspace_id != s.workspace_id)) {
    return Failure(kLocalStateInvalid);
  }
  // A folder synced on another device (the other host's profile, the command line) is pulled into
  // a workspace of this device's own, as the engine's pull does: the other device's workspace is
  // not this one's to lock or read, and its state is what the pull starts from.
  if (s.device_id == device_id) state.workspace_id = s.workspace_id;
  state.local = std::move(local).value();
  return {};
}

PreparePullOutput PullCoordinator::ReadRegistration(const base::Context& ctx, localsync::PullAPI& api,
                                                    const localsync::ArtifactSummary& artifact,
                                                    PreparedPull& prepared) const {
  const std::string id = prepared.workspace.workspace_id;
  if (!localsync::AtLeast(artifact.permission, localsync::Permission::kEditor)) {
    // A commenter cannot read the registration; the lease status stands for it.
    base::Result<localsync::LeaseStatus> lease = api.GetLeaseStatus(ctx, artifact.public_slug, id);
    if (!lease.ok()) return ReadFailure(lease.error(), kWorkspaceInvalid);
    prepared.workspace_via_lease = true;
    prepared.lease_status = std::move(lease).value();
    return {};
  }
  base::Result<localsync::Workspace> workspace = api.GetWorkspace(ctx, artifact.public_slug, id);
  if (!workspace.ok()) return ReadFailure(workspace.error(), kWorkspaceInvalid);
  if (workspace->workspace_id != id) return Failure(kWorkspaceInvalid);
  prepared.workspace = std::move(workspace).value();
  return {};
}

}  // namespace mcpserver::pull
