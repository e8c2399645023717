// Task-output submission: the handlers of artifact_prepare_submit_task_output,
// artifact_mark_task_submit_dispatched and artifact_commit_submit_task_output. A submission
// publishes a managed source set as an artifact revision, attaches the artifact to the task as
// an output, submits it for the owner's decision under the artifact's edit lease and, when the
// person chose so, adds the AI summary comment. Every stage is journaled in the operation record
// (operation.h) before the next one starts, so a commit that stops anywhere (a crash, a dropped
// connection, a lease held elsewhere) is resumed by the next one with the same idempotency key.
//
// Locks, in this order: the coordinator's mutex for the whole of a call (service requests
// included; a call that is cancelled or runs out of time while it waits for it answers a retry),
// then an operation or source-set lock (locks.h), then the workspace lock inside a publish. Each
// publish is prepared and committed on a twin of the private publish coordinator of its own, so
// no lock of this object waits for another tool's publish.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "apiclient/client.h"
#include "apiclient/lease_records.h"
#include "base/call_mutex.h"
#include "base/clock.h"
#include "base/context.h"
#include "credentialstore/store.h"
#include "crypto/random.h"
#include "localpublish/managed_source_set.h"
#include "localpublish/scanner.h"
#include "localsync/journal.h"
#include "localsync/state.h"
#include "mcpserver/credential_answers.h"
#include "mcpserver/host_tool.h"
#include "mcpserver/publish/coordinator.h"
#include "mcpserver/submit/locks.h"
#include "mcpserver/submit/operation.h"
#include "mcpserver/submit/outputs.h"
#include "mcpserver/task/confirmation.h"
#include "mcpserver/task/inputs.h"
#include "task/answers.h"
#include "task/inputs.h"
#include "uuid/uuid.h"

namespace mcpserver::submit {

// Writes one operation record into the store of a source set root.
using OperationWriter = std::function<base::Status(const std::string& root, const SubmitOperation& op)>;

struct SubmitOptions {
  std::string server_url;  // canonical origin
  apiclient::HTTPClient http;
  std::shared_ptr<credentialstore::Store> credentials;
  OptionalHost host;
  std::shared_ptr<publish::PublishCoordinator> publish;  // the task tools' private one; required
  std::shared_ptr<crypto::RandomSource> random;          // the system source when null
  const base::Clock* clock = nullptr;                    // the system clock when null
  OperationWriter write;                                 // WriteOperation when empty
#if defined(MORVANE_TEST_HOOKS)
  // Tests only: asked right after each record write, with the stage written; an error stops the
  // commit there as a crash would (nothing after it runs, nothing is released).
  std::function<base::Status(std::string_view stage)> fault;
#endif
};

// A submission straight from the bound workspace root (root.cc), kept when there is no managed
// stager to hand the root over to a source set, or rebuilt from the root's `task_submit`
// journal. Only its last step (the edit lease and the submit request) is journaled: the publish
// journals itself, and a repeated attach relies on its idempotency key.
struct RootSubmit {
  localpublish::Snapshot snapshot;
  localsync::LocalBaseline local;
  bool publish_required = false;
  std::string publish_manifest;
  bool publish_done = false;
  std::int64_t confirmed_revision = 0;  // 0 until known
  bool attach_attempted = false;
  std::optional<task::TaskOutputAttachResult> attached;
  std::optional<apiclient::LeaseCondition> lease;
  std::optional<task::TaskOutputSubmitInput> request;  // journaled; sent again unchanged
  std::string idempotency_key;
  std::optional<localsync::JournalPhase> journal_phase;  // the phase last written or read
  std::int64_t automatic_retry_count = 0;
  bool retry_limit_reached = false;
  std::optional<CommitSubmitOutput> result;
};

// A bound workspace root whose files the hand-over staged as the submission's source set, with
// the folder's state as the hand-over read it.
struct BoundRoot {
  std::string root;
  localsync::LocalBaseline local;
};

// The one prepared submission a coordinator waits to commit.
struct PreparedSubmit {
  std::string hash;
  TaskInstallationBinding installation;
  PrepareSubmitTaskInput input;
  uuid::UUID team_id;
  std::string root;  // the source set's root; it addresses the operation store
  std::string artifact_slug;
  task::TaskResource observed_task;
  std::optional<task::TaskOutputResource> observed_output;
  SubmitOperation operation;
  std::optional<RootSubmit> workspace;  // set for a submission from the workspace root
  // The bound root the hand-over staged the set from, else empty. A publish of the set's files is
  // made from this folder while it still holds them, so that the folder follows its revision.
  std::string bound_root;
  std::string bound_workspace_id;  // the folder's workspace as the hand-over read it
  // The operation's record as this process last read or wrote it.
  SubmitOperation recorded;
};

class SubmitCoordinator {
 public:
  explicit SubmitCoordinator(SubmitOptions options);

  PrepareSubmitOutput Prepare(const base::Context& ctx, const PrepareSubmitTaskInput& in);
  DispatchSubmitOutput Dispatch(const base::Context& ctx, const MarkTaskSubmitDispatchedInput& in);
  CommitSubmitOutput Commit(const base::Context& ctx, const CommitTaskOperationInput& in);

 private:
  using Authenticated = AuthenticatedInstallation;
  struct Binding {
    localpublish::ManagedSourceSetBinding binding;
    bool task_app_source = false;
    bool bound = false;
    // Not bound for now: the status word of a check that may pass on the next commit.
    std::string passing;
  };
  // A revision of the operation's artifact that already holds exactly the confirmed files.
  struct ConfirmedFiles {
    std::int64_t revision = 0;
    uuid::UUID workspace_id;
  };
  struct Revalidated {
    std::string status;  // empty: the operation still fits
    std::optional<task::TaskOutputResource> current;
    task::TaskResource task;
    // The artifact moved on from the base revision, to exactly the confirmed files.
    std::optional<ConfirmedFiles> confirmed_files;
  };

  // coordinator.cc
  Authenticated AuthenticatedClient(const base::Context& ctx) const;
  std::string HostWord() const;
  timestamp::Timestamp Now() const;
  localpublish::ManagedFileStager* Stager() const;
  // Writes `op` into the store of the set at `root` (and remembers it as the prepared
  // submission's record when it is that one).
  base::Status WriteRecord(const std::string& root, const SubmitOperation& op);
  // Whether the test hook stops the commit after a record write.
  bool Stopped(std::string_view stage) const;
  std::optional<localpublish::ManagedSourceSetBinding> TaskAppBinding(const credentialstore::Installation& installation,
                                                                      const task::TaskResource& task) const;
  void MarkSetTerminal(std::string_view source_set_id) const;

  // prepare.cc; the caller holds mu_.
  // `bound`: the workspace root whose files the set holds (the hand-over only).
  PrepareSubmitOutput PrepareLocked(const base::Context& ctx, PrepareSubmitTaskInput in,
                                    const std::optional<BoundRoot>& bound = std::nullopt);
  PrepareSubmitOutput PrepareWorkspaceRoot(const base::Context& ctx, const PrepareSubmitTaskInput& in);
  // root.cc; the caller holds mu_. Nothing (the hand-over to a source set) or the answer.
  std::optional<PrepareSubmitOutput> PrepareRoot(const base::Context& ctx, const PrepareSubmitTaskInput& in,
                                                 localpublish::Snapshot scan, localsync::LocalBaseline local,
                                                 std::optional<localsync::Journal> journal);
  CommitSubmitOutput CommitRoot(const base::Context& ctx, const CommitTaskOperationInput& in);
  CommitSubmitOutput CommitRootLocked(const base::Context& ctx, const apiclient::Client& client,
                                      const CommitTaskOperationInput& in);
  // Publishes the bound `root` of `artifact_slug` when its files are exactly `manifest_hash` on
  // `base_revision`, through a prepare and commit of its own; "published" also when an interrupted
  // publish of the root is finished now, "revision_conflict" when the folder moved on meanwhile.
  publish::CommitPublishOutput PublishRoot(const base::Context& ctx, const std::string& root,
                                           const std::string& artifact_slug, const std::string& manifest_hash,
                                           std::int64_t base_revision);
  // Writes the root's `task_submit` journal for `phase` (the caller holds the workspace lock).
  base::Status PersistRootJournal(localsync::JournalPhase phase);
  CommitSubmitOutput RootLeaseWait(bool count);
  // Gives back a lease the root submission recorded (best effort), removes its journal when it
  // is still this submission's and the workspace lock is `locked`, and forgets the submission.
  void DropRoot(const base::Context& ctx, const apiclient::Client& client, bool locked);
  // Ends every live, unconfirmed operation of the set with another fingerprint, each under its
  // operation lock, then writes `op`.
  base::Status SupersedeAndWrite(const base::Context& ctx, const std::string& root, const SubmitOperation& op);

  // commit.cc; the caller holds mu_ and the operation lock.
  CommitSubmitOutput CommitLocked(const base::Context& ctx, const CommitTaskOperationInput& in);
  // The prepared operation's record at `path` written again from the record this process holds,
  // when that one was confirmed; else an error.
  base::Result<SubmitOperation> Rerecord(const std::string& path);
  CommitSubmitOutput RunStages(const base::Context& ctx, const apiclient::Client& client,
                               const CommitTaskOperationInput& in, const Binding& binding,
                               const localpublish::ManagedSourceSet& set,
                               std::optional<task::TaskOutputResource> current);
  // Publishes the set's files (from the bound root the hand-over staged them from, when it still
  // holds them); `published_root` names the folder whose state shows the new revision.
  CommitSubmitOutput Publish(const base::Context& ctx, const apiclient::Client& client, const Binding& binding,
                             const localpublish::ManagedSourceSet& set, std::string& published_root);
  // Where the artifact as read moved past the operation's base revision: to a revision that holds
  // exactly the confirmed files and that the bound folder the set was staged from is at (another
  // publish of that folder put them there while this one waited), or, while such a publish of the
  // folder is still writing its state or the service did not answer, a word that may pass.
  struct MovedOn {
    std::optional<ConfirmedFiles> there;
    std::string retry;
  };
  MovedOn MovedOnTo(const base::Context& ctx, const apiclient::Client& client, const SubmitOperation& op,
                    const apiclient::ArtifactSummary& artifact) const;
  // Takes that revision as the operation's published one, in memory (the next record write keeps it).
  void Adopt(const ConfirmedFiles& there);
  Revalidated Revalidate(const base::Context& ctx, const apiclient::Client& client, const SubmitOperation& op) const;
  Binding OperationBinding(const base::Context& ctx, const apiclient::Client& client,
                           const credentialstore::Installation& installation, const SubmitOperation& op) const;

  // outcomes.cc
  // Makes the prepared operation terminal with `status` (releasing a lease it recorded) and
  // answers its stored terminal answer with `stage`.
  CommitSubmitOutput Terminal(const base::Context& ctx, const apiclient::Client* client, std::string_view status,
                              std::string_view stage);
  CommitSubmitOutput LeaseWait(bool count);
  // Gives the recorded lease back, best effort, and forgets it in memory.
  void ReleaseRecordedLease(const base::Context& ctx, const apiclient::Client& client, SubmitOperation& op) const;

  // comment.cc
  CommitSubmitOutput SummaryComment(const base::Context& ctx, const apiclient::Client& client);
  CommitSubmitOutput CommentFailure(bool retryable);
  bool PersistCommentTerminal();

  const SubmitOptions options_;
  base::CallMutex mu_;
  std::optional<PreparedSubmit> submit_;  // guarded by mu_
};

// The answer builders and status words shared by the commit steps (outcomes.cc).
PrepareSubmitOutput PrepareFailure(std::string_view status, std::string_view next_action);
CommitSubmitOutput CommitFailure(std::string_view status, std::string_view stage, std::string_view next_action);
CommitSubmitOutput TerminalOutput(const SubmitOperation& op);
CommitSubmitOutput ConflictOutput(const SubmitOperation& op, std::string_view status);
CommitSubmitOutput ChoiceMismatchOutput(const SubmitOperation& op);
CommitSubmitOutput RetryOutput(const SubmitOperation& op, std::int64_t retry_after, std::string_view next_action);
// Whether the outcome of a failed request is unknown and it may be sent again with the same key:
// a transport failure, a cancelled or timed-out call, HTTP 408, 429 or 5xx.
bool UncertainError(const base::Error& error);
std::string MutationStatus(const base::Error& error, std::string_view step);
// The status word of a failed read or lease request; one whose outcome may pass is a retry word.
std::string RequestStatus(const base::Error& error);
std::string PrepareStatusWord(std::string_view status);
// A submission sent again after its first sending went unanswered, and refused for certain: the
// refusal says nothing of the first sending, which the task's output does. One generation past
// the one the request names, at the revision submitted (`revision`, 0: any): the first made it.
// Still at that generation: it made nothing, and the refusal stands. Anything else, a read that
// fails among it, leaves the outcome unknown; `unknown` is the read's word when it may pass.
struct SettledSubmission {
  enum class Outcome { kNothingMade, kMade, kUnknown };
  Outcome outcome = Outcome::kUnknown;
  task::TaskOutputMutationResult made;
  std::string unknown;
};
SettledSubmission SettleRefusedSubmission(const base::Context& ctx, const apiclient::Client& client,
                                          const task::TaskOutputSubmitInput& request, std::int64_t revision);
// Whether a failure so answered may pass: the service's answer is unknown, or (a publish's
// "retryable") this process ran out of descriptors for the request.
bool RetryStatus(std::string_view status);
// "submit_only" for a legacy record without a mode, else the record's mode.
std::string SelectedMode(const SubmitOperation& op);
bool PostSubmit(const SubmitOperation& op);
std::string IdempotencyKeyFor(std::string_view confirmation_hash);
std::string SummaryCommentKey(std::string_view confirmation_hash);
base::Result<std::string> SummaryCommentBody(const SubmitOperation& op);

}  // namespace mcpserver::submit
