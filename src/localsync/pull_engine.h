// The pull engine: installs a revision of an artifact into a local workspace folder through a
// journaled operation, so that a crash, a lost connection or a refusal by the service at any
// point leaves the folder either as it was or as the new revision, with a journal that tells the
// next call how to go on. Every outcome is a Result; the engine never returns an error.
//
// The steps of the operation are public so that recovery and the restore engine can re-enter
// them at the step that matches a journal's phase.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/auth_records.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "credentialstore/store.h"
#include "crypto/random.h"
#include "localpublish/scanner.h"
#include "localsync/control.h"
#include "localsync/journal.h"
#include "localsync/legacy_bindings.h"
#include "localsync/lock.h"
#include "localsync/pull_api.h"
#include "localsync/pull_result.h"
#include "localsync/restore_api.h"
#include "localsync/state.h"

namespace localsync {

using apiclient::kDefaultDeviceName;
// How long a stored pull secret lives before the service has begun the pull.
inline constexpr std::int64_t kPullSecretSeconds = 2100;

// What the prepare step of a pull showed the person; the engine refuses when anything differs.
struct PullExpectation {
  std::string workspace_identity;
  std::string device_id;
  std::string principal_user_id;
  Permission permission = Permission::kViewer;
  bool has_local = false;
  Workspace workspace;  // a nil or empty id means none
  bool workspace_via_lease = false;
  LeaseStatus lease_status;
  std::int64_t local_revision = 0;
  std::string local_manifest_hash;
  std::string snapshot_manifest_hash;
  std::int64_t target_revision = 0;
  std::string target_manifest_hash;
  std::optional<Journal> edit_journal;
};

struct PullRequest {
  std::string workspace_root;
  std::string artifact_slug;  // may be empty when the workspace has local state
  bool force = false;         // local changes may be replaced (a backup of them is made)
  std::optional<PullExpectation> expectation;
};

struct EngineOptions {
  std::string server_origin;  // canonical
  std::shared_ptr<PullAPI> api;
  std::shared_ptr<credentialstore::Store> credentials;
  // Defaults to the operation-secret face of `credentials`.
  std::shared_ptr<credentialstore::OperationSecretStore> secrets;
  std::shared_ptr<BindingStore> bindings;  // read only with allow_m2_binding
  std::optional<LockManager> locks;        // defaults to the user's lock directory
  crypto::RandomSource* random = nullptr;  // the system source when null; must outlive the engine
  const base::Clock* clock = nullptr;      // the wall clock when null; must outlive the engine
  std::string device_name;                 // trimmed; empty takes kDefaultDeviceName
  bool allow_m2_binding = false;
  // Asked at every checkpoint of the operation and at each step inside one (journal and state
  // writes, tree writes, moves, clean-up); an error stops the operation there. Tests only.
  FaultHook fault;
};

// The identifiers and secret of one operation.
struct OperationMaterial {
  std::string operation_id;
  std::string idempotency_key;
  std::string raw_token;
  std::string token_hash;
};

// What is pulled and against which baseline.
struct PullAuthority {
  std::string artifact_slug;
  std::string workspace_id{kNilUUID};
  std::int64_t base_revision = 0;
  content::Manifest baseline;
  bool has_baseline = false;
};

// What the entry decided a new operation starts from.
struct PullStart {
  Control control;
  credentialstore::Installation installation;
  PullAuthority authority;
  localpublish::Snapshot snapshot;
  std::optional<PullExpectation> expectation;
  bool dirty = false;                    // local changes are replaced (with a backup of them)
  std::unique_ptr<WorkspaceLock> lock;   // a lock the entry already holds, or none
  std::optional<Control> edit_handoff;   // a pending edit's control directory taken over
};

// One operation in flight, as every step of it sees it: the workspace's control directory, the
// installation running it, the workspace as last scanned, its journal and the pull token.
struct PullOperation {
  Control control;
  credentialstore::Installation installation;
  localpublish::Snapshot snapshot;
  Journal journal;
  std::string raw_token;  // empty until the pull secret is stored
  // What of the folder's access its new tree could not be given (CarryFolderAccess); empty when
  // all of it was.
  std::string access_dropped;
};

class Engine {
 public:
  // Entry of every pull: preconditions, recovery of a pending operation, then the operation.
  Result Pull(const base::Context& ctx, const PullRequest& request) const;
  // What a pull does before anything new: an interrupted pull (or restore pull) left in the folder
  // is finished or rolled back, and the journal of an edit intent that is over is removed. Answers
  // the recovery's Result when a pull journal was found, else an empty Result: the folder holds
  // nothing pending, or an operation of another kind that is left to the caller.
  Result RecoverPending(const base::Context& ctx, std::string_view workspace_root) const;

  // Entry of every restore commit (restore_commit.cc): preconditions, the continuation of a
  // journaled restore, or a fresh one. Every answer carries the restore result schema.
  Result CommitRestore(const base::Context& ctx, const RestoreCommitRequest& request) const;
  // Moves a restore journal on from its phase (restore_recovery.cc); the caller holds the
  // workspace lock. `request` matters only to a restore waiting for a person's new confirmation.
  Result RecoverRestore(const base::Context& ctx, const Control& control,
                        const credentialstore::Installation& installation, const Journal& journal,
                        const RestoreCommitRequest* request) const;
  // Gives a finished restore's lease back, best effort and under a timeout of its own; nothing for
  // a plain pull.
  void ReleaseRestoreLease(const Journal& journal) const;

  // Shared steps.
  // The folder's root, links resolved, and its control directory. A path made a link while an
  // operation had the folder moved away is refused, naming the operation's control directory.
  Result ResolveRoot(std::string_view value, std::string& root, Control& control) const;
  Result LoadInstallation(const base::Context& ctx, credentialstore::Installation& installation) const;
  base::Status CleanupOperationSecrets(const base::Context& ctx, bool control_exists, const Control& control) const;

  // The operation, first half. Each step goes on to the next and answers the Result of the rest
  // of the operation.
  Result StartPull(const base::Context& ctx, PullStart start) const;
  // `fresh_control`: the directory was created by this call and holds no journal yet.
  Result BeginAndInstall(const base::Context& ctx, PullOperation& op, const OperationMaterial& material,
                         bool fresh_control) const;
  // The answer to a failed registration of the operation's workspace; one the service refused for
  // good gives the operation up first.
  Result RegistrationFailure(const base::Context& ctx, const PullOperation& op, const base::Error& error) const;
  base::Result<PullTransaction> BeginJournalPull(const base::Context& ctx, const Journal& journal) const;
  Result AfterBegin(const base::Context& ctx, PullOperation& op, credentialstore::PullOperationSecret secret,
                    const PullTransaction& transaction) const;
  Result DownloadAndExchange(const base::Context& ctx, PullOperation& op) const;
  Result AbortBeforeExchange(const base::Context& ctx, const PullOperation& op, Result result) const;

  // The operation, second half.
  Result ExchangeAndComplete(const base::Context& ctx, PullOperation& op, const content::Manifest& manifest) const;
  Result WriteStateBackupAndFinish(const base::Context& ctx, PullOperation& op,
                                   const content::Manifest& manifest) const;

  // Recovery of a pending pull (or hand-over of a restore) found in the control directory.
  Result Recover(const base::Context& ctx, const Control& control,
                 const credentialstore::Installation& installation) const;

  base::Result<OperationMaterial> NewOperationMaterial() const;
  base::Result<std::string> NewOperationID() const;
  base::Result<std::string> NewBackupName() const;

  const std::string& server_origin() const { return server_origin_; }

 private:
  friend base::Result<std::unique_ptr<Engine>> NewEngine(EngineOptions options);
  Engine() = default;

  base::Status Checkpoint(std::string_view name) const;
  // Records `phase` in the journal, then passes the checkpoint of that name when one is given: an
  // empty Result, `failed` when the journal cannot be written, or RetryRecovery at a stop.
  Result Advance(PullOperation& op, JournalPhase phase, std::string_view checkpoint,
                 Result failed = RecoveryRequired()) const;
  // Writes an operation's first journal and passes its checkpoint. A journal that could not be
  // written is removed when this operation created the control directory, which then holds none.
  Result WriteFirstJournal(const Control& control, const Journal& journal, bool created,
                           std::string_view checkpoint) const;
  Time Now() const;
  base::Result<localpublish::Snapshot> ScanRoot(const std::string& root) const;
  base::Result<std::string> RandomText(std::size_t bytes) const;

  // Entry steps.
  // Resolves the root and the installation, settles a control directory a crash left around a
  // journal write, drops orphaned operation secrets and removes an ended edit intent's journal.
  // `pending`: a control directory remains.
  Result EnterWorkspace(const base::Context& ctx, std::string_view workspace_root, std::string& root,
                        Control& control, credentialstore::Installation& installation, bool& pending) const;
  Result ConsumeWatchDeletion(const base::Context& ctx, const PullRequest& request, const Control& control,
                              const credentialstore::Installation& installation, bool& handled,
                              std::unique_ptr<WorkspaceLock>& lock) const;
  // Takes over the pending edit whose lease a pull or restore was confirmed with (`expected`, left
  // to resume with `resume_action`; an empty `artifact_slug` matches any) under its workspace lock.
  // `handled` is false when the control directory holds no edit journal.
  Result ConsumeEditAuthority(const Control& control, const credentialstore::Installation& installation,
                              const Journal& expected, std::string_view resume_action, std::string_view artifact_slug,
                              bool& handled, std::unique_ptr<WorkspaceLock>& lock,
                              std::optional<Control>& handoff) const;
  Result ValidatePullExpectation(const base::Context& ctx, const PullRequest& request, const Control& control,
                                 const credentialstore::Installation& installation,
                                 const base::Result<LocalBaseline>& local, const localpublish::Snapshot& snapshot) const;
  Result ResolveAuthority(const base::Context& ctx, const PullRequest& request,
                          const credentialstore::Installation& installation,
                          const base::Result<LocalBaseline>& local, PullAuthority& authority) const;
  Result MigrateLegacyBinding(const base::Context& ctx, const PullRequest& request,
                              const credentialstore::Installation& installation, const std::string& root,
                              base::Result<LocalBaseline>& local, localpublish::Snapshot& snapshot) const;

  // A crash around a journal write leaves a control directory that the strict checks refuse: one
  // that never got its first journal (empty, or holding only that write's temporary file) is
  // removed, and a temporary file beside a journal is removed. Where the directory's workspace has
  // an id this happens under its lock, so an operation still writing is never disturbed; a
  // directory without one is claimed by its creation alone, and its creator writes its first
  // journal at once. Answers whether the control directory still exists.
  bool SettleInterruptedControl(const Control& control, const credentialstore::Installation& installation) const;
  // A pull of this folder whose control directory someone renamed to a completed name (which a
  // group's shared folder lets its members do) is moved back to its place, for recovery to finish:
  // one whose journal is this installation's and whose stored secret names this folder, or one
  // holding only what its first journal write left. Any other completed form that is no residue
  // is refused, named (completed_form.h). An empty Result when there is none, or once it is back.
  Result TakeBackDisplacedPull(const base::Context& ctx, const Control& control,
                               const credentialstore::Installation& installation) const;

  // First-half steps.
  // Gives back the lease of the edit journal a pull takes over, before the pull's own journal
  // (which has no place for it) is written over that journal.
  Result GiveBackEditLease(const base::Context& ctx, const Journal& edit) const;
  // Records the preserve plan and staging_ready once the staged tree can take every planned entry;
  // otherwise the operation is abandoned while the root is untouched.
  Result ReadyToExchange(const base::Context& ctx, PullOperation& op, std::vector<std::string> plan) const;

  // Second-half steps.
  // Moves the staged tree into the root's place and gives it the previous folder's access; a
  // folder made again in that place meanwhile is kept first (kept_folder.h).
  Result InstallStagedRoot(PullOperation& op) const;
  // Gives the installed root the group, access lists and mode of the previous folder in `old-root`
  // (platform::ApplyFolderAccess), recording in `op` what could not be given.
  void CarryFolderAccess(PullOperation& op) const;
  // The answer to a staged tree that could not be moved into the root's place: the folder goes
  // back where it can, and is named where it cannot.
  Result PutFolderBack(PullOperation& op, const base::Error& install_error) const;
  base::Result<std::string> InstallOperationBackup(const PullOperation& op) const;
  Result FinishCompleted(const base::Context& ctx, const PullOperation& op, const content::Manifest& manifest) const;
  // Asks the service to complete; `manifest` is null when recovery must read it again.
  Result CompleteOrRollBack(const base::Context& ctx, PullOperation& op, const content::Manifest* manifest) const;
  // Whether the service holds the journal's pull as completed: the workspace synced to its revision.
  bool CompletionHeld(const base::Context& ctx, const Journal& journal) const;
  Result AfterRemoteCompletion(const base::Context& ctx, PullOperation& op, const content::Manifest* manifest) const;

  // Restore steps.
  Result CommitRestoreSteps(const base::Context& ctx, const RestoreCommitRequest& request) const;
  Result ValidateRestoreRequest(const base::Context& ctx, const Control& control,
                                const credentialstore::Installation& installation, const RestoreCommitRequest& request,
                                LocalBaseline& local, localpublish::Snapshot& snapshot) const;
  Result ValidateRestoreExpectation(const base::Context& ctx, const credentialstore::Installation& installation,
                                    const RestoreCommitRequest& request, const LocalBaseline& local,
                                    const localpublish::Snapshot& snapshot) const;
  // The restore steps after the journal share the pull's operation record; its snapshot is filled
  // in once the folder has been scanned.
  Result ReplayRestore(const base::Context& ctx, PullOperation& op) const;
  // Whether the service holds the journal's restore: its revision after the base, with the
  // source's content.
  bool RestoreHeld(const base::Context& ctx, const Journal& journal) const;
  Result ContinueCommittedRestore(const base::Context& ctx, PullOperation& op) const;
  Result ValidateRestoreContinuation(const Control& control, const credentialstore::Installation& installation,
                                     const Journal& journal, const RestoreCommitRequest& request,
                                     localpublish::Snapshot& snapshot) const;
  // Scans the folder into `op.snapshot`; a folder changed since the confirmation makes the journal
  // wait for a new one instead.
  Result ScanConfirmedFolder(PullOperation& op) const;
  Result HandoffRestorePull(const base::Context& ctx, PullOperation& op) const;
  // The workspace changed since the person confirmed: the journal waits for a new confirmation.
  Result AwaitLocalConfirmation(PullOperation& op) const;
  base::Status CleanupRestoreOrphanSecrets(const base::Context& ctx, const Control& control) const;
  RestoreAPI* restore_api() const { return dynamic_cast<RestoreAPI*>(api_.get()); }

  // An unreadable journal found by a pull or a restore: the operation is given up with the folder
  // put back and what the control directory held kept in a backup, which `given_up` then names.
  // The empty result when the journal can be read.
  Result SetAsideUnreadableJournal(const Control& control, Result given_up) const;

  // Recovery steps.
  Result RecoverPull(const base::Context& ctx, PullOperation& op) const;
  Result RecoverWorkspaceRegistration(const base::Context& ctx, PullOperation& op) const;
  Result RecoverySnapshot(const base::Context& ctx, PullOperation& op) const;
  Result ResumeBeforeExchange(const base::Context& ctx, PullOperation& op) const;
  Result FinishRollback(const base::Context& ctx, PullOperation& op) const;
  Result ResumeExchangeAndComplete(const base::Context& ctx, PullOperation& op) const;
  Result ResumeAfterRemote(const base::Context& ctx, PullOperation& op) const;
  Result CancelExpired(const base::Context& ctx, const PullOperation& op) const;
  bool JournalExpired(const Journal& journal) const;

  std::string server_origin_;
  std::shared_ptr<PullAPI> api_;
  std::shared_ptr<credentialstore::Store> credentials_;
  std::shared_ptr<credentialstore::OperationSecretStore> secrets_;
  std::shared_ptr<BindingStore> bindings_;
  std::optional<LockManager> locks_;
  localpublish::Scanner scanner_;
  crypto::RandomSource* random_ = nullptr;
  const base::Clock* clock_ = nullptr;
  std::string device_name_;
  bool allow_m2_binding_ = false;
  FaultHook fault_;
};

// The only constructor: "invalid local sync engine options" for a non-canonical origin or a
// missing API or credential store, "operation credential store is required" when no secret store
// can be found, or the lock manager's error.
base::Result<std::unique_ptr<Engine>> NewEngine(EngineOptions options);

// Puts the previous tree back after the service refused to complete: the installed root returns
// to `staging-root`, the preserved entries to `old-root` (last first), `old-root` to the root's
// place; a forced pull's root must scan to its dirty hash again. A restore pull keeps its
// operation (journal rewound to pull_begun); a plain pull loses `backup`, journal and directory.
// It refuses to start (kErrRecoveryRequired) when the installed root holds anything but the
// pulled revision and the entries carried into it, and it resumes from what it finds after a
// stop past its first rename. `revision` is the pulled revision's manifest when at hand (its hash
// the journal's): the root is then compared with it by content, whatever types the service gave.
base::Status RollbackInstalledRoot(const Control& control, bool keep_for_restore, const Journal& journal,
                                   const content::Manifest* revision, const FaultHook& fault = {});

// The answer to a control directory that is not the user's own, or a folder's state of another
// account's (CheckControlNames): that of ControlFailure, with its cause; empty otherwise. Checked
// before anything in it is settled, recovered or given up.
Result RefuseForeignControl(const Control& control);
// The answer for a folder's path another account made while the exchange had the folder moved away
// (where the system cannot hold the name, folder_exchange.h): whose it is, and where the person's
// folder is.
Result TakenWhileAway(const Control& control);

// SHA-256 of the token's text as 64 lower-case hex digits.
std::string HashToken(std::string_view raw_token);
// Same id, token and identity byte for byte, and the same instant of expiry.
bool SameOperationSecret(const credentialstore::PullOperationSecret& a, const credentialstore::PullOperationSecret& b);
// Queries without following links: (true) present, (false) absent, or the query's error.
base::Result<bool> PathExists(const std::string& path);
// The expiry of a journal, or nothing when it does not parse or lies outside what Time holds.
std::optional<Time> ParseExpiry(std::string_view text);
// A fresh scan of the tree ignores nothing and gives the manifest hash.
bool TreeScansTo(const std::string& root, std::string_view hash);
// The journal's RFC 3339 form of a pull's expiry (UTC, nanoseconds without trailing zeros).
std::string FormatExpiry(Time time);

}  // namespace localsync
