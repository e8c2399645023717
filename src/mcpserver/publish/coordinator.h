// The publish coordinator: the object behind the publish tools. Publishing a folder (or a few
// loose files staged as a managed source set) is two calls with a person's approval between
// them: a prepare that scans and summarises and keeps one prepared publish, then a commit that
// presents the prepare's manifest hash. The commit journals every step whose outcome must
// survive a crash, so a publish interrupted anywhere is finished, replayed or abandoned by the
// next prepare or commit of the same folder (recovery.cc).
//
// One mutex serialises the prepares and commits of a coordinator, held for the whole call,
// network requests included; the workspace lock is taken inside it, never the other way round.
// The server has one coordinator and the task tools a private second one; they share the lock
// manager, the scanner and the task-app publish authority.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/auth_records.h"
#include "apiclient/client.h"
#include "base/context.h"
#include "content/content.h"
#include "credentialstore/store.h"
#include "crypto/random.h"
#include "localpublish/managed_source_set.h"
#include "localpublish/scanner.h"
#include "localsync/change_set.h"
#include "localsync/control.h"
#include "localsync/journal.h"
#include "localsync/legacy_bindings.h"
#include "localsync/lock.h"
#include "localsync/state.h"
#include "mcpserver/config.h"
#include "mcpserver/host_tool.h"
#include "mcpserver/publish/failures.h"
#include "mcpserver/publish/records.h"
#include "mcpserver/publish/task_app_authority.h"

namespace mcpserver::publish {

using apiclient::kDefaultDeviceName;
inline constexpr std::string_view kChangeSummary = "Published from DudoRazed";

// Everything a coordinator is built from; NewPublishCoordinator fills it from the server's
// configuration.
struct PublishOptions {
  std::string server_url;  // canonical origin
  apiclient::HTTPClient http;
  std::shared_ptr<credentialstore::Store> credentials;
  std::shared_ptr<localsync::BindingStore> bindings;  // may be null
  std::shared_ptr<const localpublish::WorkspaceScanner> scanner;
  std::optional<localsync::LockManager> locks;  // required
  std::string device_name;
  std::shared_ptr<localpublish::ManagedFileStager> managed;  // may be null
  OptionalHost host;
  std::function<std::string()> workspace_identity;     // of the configured root; may be empty
  std::function<std::string()> current_workspace_root;  // may be empty
  StateResolver resolve_state;                         // may be empty
  std::shared_ptr<TaskAppPublishAuthority> task_app_publish;  // may be null
  crypto::RandomSource* random = nullptr;               // the system source when null
#if defined(MORVANE_TEST_HOOKS)
  // Tests only: called right after each journal write and at the other points a crash is
  // tested at, with the name of the point; an error stops the call there as a crash would.
  std::function<base::Status(std::string_view checkpoint)> fault;
#endif
};

// The change set of a commit between its request and its settled outcome, resent unchanged
// when that outcome was uncertain.
struct PublishAttempt {
  apiclient::CommitInput input;
  std::string identity;
  apiclient::LeaseCondition condition;
  localsync::Control control;
  localsync::Journal journal;  // as last written
  content::Manifest manifest;
  std::string device_id;
};

// Gives the edit lease back once the publish no longer needs it. A release whose outcome is
// unknown (the request failed, or the service answered 500 or above, 408 or 429) is sent once
// more: a release is safe to repeat (a lease already given back is only refused), and a lease
// left held refuses this user's publish of the artifact from any other folder until it lapses on
// the service. No answer of the publish depends on what the service then says.
void GiveBackLease(const base::Context& ctx, const apiclient::Client& client, std::string_view slug,
                   const apiclient::LeaseCondition& condition);

// The one outstanding prepared publish. Memory only; its snapshot keeps what was scanned without
// the files' bytes, which the commit reads again under the workspace lock.
struct PreparedPublish {
  localpublish::Snapshot snapshot;
  std::string target;                  // "new", "existing" or "bound"
  apiclient::ArtifactSummary artifact;  // empty slug for a new artifact until it is created
  uuid::UUID workspace_id;             // nil while the root has no workspace
  content::Manifest base_manifest;
  std::vector<std::string> deletions;  // ascending
  std::string deletion_hash;           // empty without deletions
  std::string idempotency_key;         // "ck_" and a random UUID
  std::optional<PublishAttempt> attempt;
  std::string source_set_id;
  std::string default_title;
  bool task_scoped = false;
  localpublish::ManagedSourceSetBinding source_binding;
  bool task_app_source = false;
  // An acquired edit lease meant for this publish: the commit journals its publish over this
  // edit journal and publishes under its lease.
  std::optional<localsync::Journal> edit_journal;
};

// What a commit input refers to: the prepared root or the prepared source set, at most one set.
struct PreparedReference {
  std::string workspace_root;
  std::string source_set_id;
};

class PublishCoordinator {
 public:
  explicit PublishCoordinator(PublishOptions options);

  // artifact_prepare_publish (prepare.cc).
  PreparePublishOutput Prepare(const base::Context& ctx, const std::string& workspace_root, const std::string& target,
                               const std::string& artifact_slug);
  // artifact_prepare_publish_files (prepare_files.cc).
  PreparePublishFilesOutput PrepareFiles(const base::Context& ctx, const PreparePublishFilesInput& input);
  // The task submission's narrow prepare of a staged source set for an artifact it already
  // resolved (task_source.cc).
  PreparePublishOutput PrepareTaskSource(const base::Context& ctx, const localpublish::ManagedSourceSet& set,
                                         const apiclient::ArtifactSummary& expected,
                                         const localpublish::ManagedSourceSetBinding& binding, bool task_app_source);
  // Finishes the folder's interrupted publish, if one is pending, as every prepare of the folder
  // does first, and nothing else (task_source.cc): the recovery's answer, or none when nothing
  // was pending.
  std::optional<PreparePublishOutput> RecoverFolder(const base::Context& ctx, const std::string& workspace_root);
  // artifact_commit_publish (commit.cc).
  CommitPublishOutput Commit(const base::Context& ctx, const CommitPublishInput& input);
  // artifact_open: the room page of a slug, without any request.
  OpenOutput Open(const base::Context& ctx, const std::string& artifact_slug) const;
  // The prepared publish a commit input names, taken before the commit runs (for its card).
  PreparedReference Reference(const CommitPublishInput& input);
  // A coordinator over the same configuration, stores and locks, with a prepared publish and a
  // mutex of its own. The task tools prepare and commit each of their publishes on one, so that
  // none commits a publish another call prepared and none waits behind another's exchanges.
  std::unique_ptr<PublishCoordinator> Twin() const { return std::make_unique<PublishCoordinator>(options_); }

  // What task submission shares with its private publish coordinator: the readiness and the
  // identity of the host's workspace, the source-set store, the locks and the task-app authority.
  CommitPublishOutput PublishReadiness(const base::Context& ctx) const { return ExactPublishReadiness(ctx); }
  std::string WorkspaceIdentity() const { return CurrentWorkspaceIdentity(); }
  const std::shared_ptr<localpublish::ManagedFileStager>& managed() const { return options_.managed; }
  const localsync::LockManager& locks() const { return *options_.locks; }
  const localpublish::WorkspaceScanner& scanner() const { return *options_.scanner; }
  const std::shared_ptr<TaskAppPublishAuthority>& task_app_publish() const { return options_.task_app_publish; }
  // The source-set binding the task-app publish authority grants the signed-in installation now,
  // or none.
  std::optional<localpublish::ManagedSourceSetBinding> TaskAppPublishBinding(const base::Context& ctx) const;

 private:
  struct Authenticated {
    std::optional<apiclient::Client> client;
    credentialstore::Installation installation;
    CommitPublishOutput failure;  // empty status when the client is usable
  };
  struct Recovered {
    bool handled = false;
    PreparePublishOutput output;
    // Not handled: the root's edit journal at "edit_acquired" for a publish of this device and
    // user, which the publish may take over.
    std::optional<localsync::Journal> edit_handover;
  };
  struct BaseRead {
    std::optional<content::Manifest> manifest;
    Words failure;
  };
  struct Handoff {
    std::unique_ptr<localsync::WorkspaceLock> lock;
    std::optional<PreparePublishOutput> answer;
  };
  struct FileBinding {
    localpublish::ManagedSourceSetBinding binding;
    bool granted = false;
    // For chosen files the authority vouched for: each file as it saw it, in order.
    std::vector<localpublish::ManagedSourceExpectation> pinned;
  };

  // coordinator.cc
  Authenticated AuthenticatedClient(const base::Context& ctx) const;
  base::Result<std::string> NewOperationID() const;
  base::Result<std::string> NewIdempotencyKey() const;
  // Whether the test hook stops the call at `checkpoint`; a stopped call answers
  // "server_unavailable" / "retry_recovery" and leaves everything as a crash would.
  bool Stopped(std::string_view checkpoint) const;

  // prepare.cc; the caller holds mu_.
  PreparePublishOutput PrepareLocked(const base::Context& ctx, const std::string& workspace_root,
                                     const std::string& target, const std::string& artifact_slug);
  PreparePublishOutput PrepareScanned(const base::Context& ctx, const std::string& word,
                                      const std::string& artifact_slug, localpublish::Snapshot snapshot);
  PreparePublishOutput PrepareUnboundAuto(const base::Context& ctx, localpublish::Snapshot snapshot);
  PreparePublishOutput PrepareUnboundExisting(const base::Context& ctx, const std::string& artifact_slug,
                                              localpublish::Snapshot snapshot);
  PreparePublishOutput PrepareFromLocalState(const base::Context& ctx, const std::string& target_status,
                                             const std::string& artifact_slug, localpublish::Snapshot snapshot,
                                             const localsync::LocalBaseline& local);
  PreparePublishOutput FinishPrepare(const std::string& target_status, localpublish::Snapshot snapshot,
                                     const apiclient::ArtifactSummary& artifact, const uuid::UUID& workspace_id,
                                     const content::Manifest& base_manifest);
  BaseRead ReadBase(const base::Context& ctx, const apiclient::Client& client,
                    const apiclient::ArtifactSummary& artifact) const;

  // watch_handoff.cc; the caller holds mu_.
  Handoff ConsumeWatchDeletionHandoff(const base::Context& ctx, const std::string& workspace_root,
                                      const std::string& word, const std::string& artifact_slug);

  // prepare_files.cc
  CommitPublishOutput ExactPublishReadiness(const base::Context& ctx) const;
  std::string CurrentWorkspaceIdentity() const;
  FileBinding ActiveTaskAppPublishBinding(const base::Context& ctx) const;
  FileBinding AuthorizeTaskAppPublishFiles(const base::Context& ctx, const std::vector<PreparePublishFile>& files) const;

  // commit.cc; the caller holds mu_.
  CommitPublishOutput CommitLocked(const base::Context& ctx, const CommitPublishInput& input);
  CommitPublishOutput CheckSourceSet(const base::Context& ctx);
  CommitPublishOutput CommitConfirmed(const base::Context& ctx, const apiclient::Client& client,
                                      const credentialstore::Installation& installation,
                                      const localpublish::Snapshot& confirmed, const std::string& title);

  // execute.cc; the caller holds mu_ and the workspace lock. Uploads the snapshot's files, read
  // again as they are sent (and the others checked too, for kVerified); the prepared publish keeps
  // the snapshot.
  CommitPublishOutput ExecutePreparedPublish(const base::Context& ctx, const apiclient::Client& client,
                                             const localpublish::Snapshot& snapshot, const localsync::Control& control,
                                             localsync::Journal journal, const std::string& device_id,
                                             localsync::UnsentFiles unsent);
  // Another program holds a file the commit must read: nothing was requested under the journal,
  // and the same commit goes through once it lets go. A journal that holds no lease of its own goes
  // with the answer (the edit journal it replaced comes back), so that no recovery publishes what
  // this commit did not; one that does stays, with its lease, for the next call.
  CommitPublishOutput HeldFileFailure(const localsync::Control& control, const localsync::Journal& journal);
  // Sends the attempt's change set and settles its outcome; `again` when it went out before
  // without an answer.
  CommitPublishOutput SendChangeSet(const base::Context& ctx, const apiclient::Client& client, bool again);
  CommitPublishOutput FinishPublished(const base::Context& ctx, const apiclient::Client& client,
                                      const apiclient::CommitResult& result);
  CommitPublishOutput RetryPublishAttempt(const base::Context& ctx, const apiclient::Client& client);

  // recovery.cc; the caller holds mu_.
  Recovered RecoverPendingPublish(const base::Context& ctx, const localpublish::Snapshot& snapshot);
  // Binds the prepared publish to the edit journal whose lease it takes over; a prepared publish
  // of another artifact or workspace cannot, and is withdrawn.
  PreparePublishOutput TakeOverEditJournal(PreparePublishOutput prepared, const localsync::Journal& journal);
  // Both run under the workspace lock `lock` of the journal's workspace; a journal of a workspace
  // still being registered comes without one, and the lock is taken once it is registered.
  PreparePublishOutput RecoverJournal(const base::Context& ctx, const apiclient::Client& client,
                                      const localpublish::Snapshot& snapshot, const localsync::Control& control,
                                      const localsync::Journal& journal,
                                      std::unique_ptr<localsync::WorkspaceLock> lock);
  PreparePublishOutput RecoverPreparedPublish(const base::Context& ctx, const apiclient::Client& client,
                                              const localpublish::Snapshot& snapshot, const localsync::Control& control,
                                              localsync::Journal journal,
                                              std::unique_ptr<localsync::WorkspaceLock> lock);
  // Releases the journal's lease and removes its control directory; an answer only when the
  // directory cannot be removed.
  std::optional<PreparePublishOutput> AbandonPreparedJournal(const base::Context& ctx, const apiclient::Client& client,
                                                             const localsync::Control& control,
                                                             const localsync::Journal& journal);

  const PublishOptions options_;
  std::mutex mu_;
  std::optional<PreparedPublish> prepared_;  // guarded by mu_
  std::string task_source_set_id_;           // guarded by mu_
};

// The coordinator of the server's configuration, or null when it cannot be built (no credential
// store, a server URL that does not parse, no lock manager to be had); then the publish tools
// are not registered.
std::shared_ptr<PublishCoordinator> NewPublishCoordinator(const Config& config);

// A change set sent again after its first sending went unanswered, and refused for certain: the
// refusal says nothing of the first sending, which the artifact's revisions do. While the lease
// the change set names is held no one else moves the artifact: still at the change set's base
// revision, the first sending made nothing; at the next revision with exactly the confirmed
// manifest, it made that revision. Anything else, a read that fails among it, leaves the outcome
// unknown, the journal kept for the next recovery to ask again with `unknown` as its answer.
struct RefusedResend {
  enum class Outcome { kNothingMade, kMade, kUnknown };
  Outcome outcome = Outcome::kUnknown;
  apiclient::CommitResult made;
  Words unknown;
};
RefusedResend SettleRefusedResend(const base::Context& ctx, const apiclient::Client& client,
                                  const apiclient::CommitInput& input, const content::Manifest& manifest);

// The recovery's answer of a finished (or failed) commit: status "publish_recovered" for a
// published revision, the snapshot's paths and counts, target "bound" with the revision.
PreparePublishOutput RecoveredPublishOutput(const localpublish::Snapshot& snapshot, const CommitPublishOutput& commit);

// The commit answer of a handled recovery: "published" for "publish_recovered",
// "confirmation_required" / "prepare_publish" for a re-prepared publish, else its own words.
CommitPublishOutput CommitRecoveryOutput(const PreparePublishOutput& recovery);

using localsync::UUIDOf;

// Whether a source set's root is the root a scan of it gave (the scan resolves links).
bool SameRoot(const std::string& set_root, const std::string& scanned_root);

// The attempt of a journal's change set: one "upsert" change per file of `snapshot`'s manifest
// (the full manifest of the new revision) under the journal's slug, base revision, key and
// deletion hash, presented with `condition`'s lease.
PublishAttempt AttemptOf(const localsync::Journal& journal, const apiclient::LeaseCondition& condition,
                         const localpublish::Snapshot& snapshot, const localsync::Control& control,
                         const std::string& device_id);

// "op_" and the unpadded base64url text of 16 random bytes.
base::Result<std::string> NewPublishOperationID(crypto::RandomSource& random);

}  // namespace mcpserver::publish
