// Task updates: the handlers of artifact_prepare_task_update_source,
// artifact_prepare_submit_task_update and artifact_commit_submit_task_update. An agent names an
// update node of the task it read last and gets an exact, verified local copy of its files (the
// update source, source.cc); it then freezes a child update of that node (prepare.cc), which a
// person confirms before the commit publishes it (commit.cc).
//
// The update coordinator is owned by the task coordinator, which hands it the trusted task
// context through a callback and clears the trusted update-source context whenever the task
// context is read again.
//
// Locks, in this order: `mu_`, then the task coordinator's mutex (taken inside the task context
// callback); the task coordinator never calls into this object while holding its own. The
// publish authority's lock is never taken under either. A commit takes its operation's lock, never
// under `mu_`, and prepares and commits its snapshot publish on a twin of the private publish
// coordinator of its own, so it waits for no other tool's publish.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "apiclient/client.h"
#include "base/clock.h"
#include "base/context.h"
#include "credentialstore/store.h"
#include "crypto/random.h"
#include "mcpserver/credential_answers.h"
#include "mcpserver/host_tool.h"
#include "mcpserver/publish/coordinator.h"
#include "mcpserver/task/app_authority.h"
#include "mcpserver/task/app_context.h"
#include "mcpserver/task/confirmation.h"
#include "mcpserver/updates/operation.h"
#include "mcpserver/updates/records.h"
#include "uuid/uuid.h"

namespace mcpserver::updates {

inline constexpr std::string_view kUpdateSourcesDirName = "update-sources";

// What the last successful update-source preparation established: the node the agent may name
// as the parent of a new update, and who prepared it.
struct TrustedUpdateSourceContext {
  uuid::UUID team_id;
  std::string task_public_id;
  std::string update_public_id;
  TaskInstallationBinding installation;
};

// The state record of an update source snapshot, "morvane.task-update-source/v1"; UUIDs as
// canonical lower-case text. Written as the snapshot's `state.json`, keys in this order after
// `schema_version`.
struct TaskUpdateSourceState {
  std::string server_origin;
  std::string team_id;
  std::string task_public_id;
  std::string update_public_id;
  std::string user_id;
  std::string installation_id;
  std::string manifest_hash;

  SnapshotState Record() const;
};

// The trusted task context as it is now (the task coordinator's), or none.
using TaskContextSource = std::function<std::optional<TrustedTaskAppContext>()>;

struct UpdateOptions {
  std::string server_url;  // canonical origin
  apiclient::HTTPClient http;
  std::shared_ptr<credentialstore::Store> credentials;
  OptionalHost host;
  // The task tools' private publish coordinator (staged files of an update are published by twins
  // of it).
  std::shared_ptr<publish::PublishCoordinator> submit_publish;
  std::shared_ptr<crypto::RandomSource> random;  // the system source when null
  const base::Clock* clock = nullptr;            // the system clock when null
  // The app directory: the parent of the managed publish root; empty without one. The update
  // sources and the update journal live below it.
  std::string app_directory;
  std::shared_ptr<TaskAppPublishAuthority> app_authority;  // may be null
  TaskContextSource task_context;                         // required
#if defined(MORVANE_TEST_HOOKS)
  // Tests only: where an update source preparation may be stopped as a crash would stop it.
  SnapshotCheckpoint source_checkpoint;
  // Tests only: asked right after each record write of a commit, with the stage written; an error
  // stops the commit there as a crash would.
  std::function<base::Status(std::string_view stage)> commit_fault;
#endif
};

class UpdateCoordinator {
 public:
  explicit UpdateCoordinator(UpdateOptions options);

  // artifact_prepare_task_update_source (source.cc).
  PrepareTaskUpdateSourceOutput PrepareSource(const base::Context& ctx, const PrepareTaskUpdateSourceInput& in);
  // artifact_prepare_submit_task_update (prepare.cc).
  PrepareSubmitTaskUpdateOutput PrepareSubmit(const base::Context& ctx, const PrepareSubmitTaskUpdateInput& in);
  // artifact_commit_submit_task_update (commit.cc).
  CommitSubmitTaskUpdateOutput CommitSubmit(const base::Context& ctx, const CommitSubmitTaskUpdateInput& in);

  // Clears the trusted update-source context and, still under `mu_`, runs `replace` (which
  // installs the new trusted task context), so no preparation sees the new task context with
  // the old source context. Called by the task coordinator on every successful context read.
  void ReplaceTaskContext(const std::function<void()>& replace);

  // The trusted update-source context, or none.
  std::optional<TrustedUpdateSourceContext> SourceContext() const;

  // "update-sources" in the app directory; empty without an app directory.
  const std::string& UpdateSourceRoot() const { return update_source_root_; }

  // The operation journal and the prepared updates it tracks.
  TaskUpdateJournal& Journal() { return journal_; }

 private:
  using Authenticated = AuthenticatedInstallation;

  // coordinator.cc
  Authenticated AuthenticatedClient(const base::Context& ctx) const;
  const base::Clock& Clock() const;

  const UpdateOptions options_;
  const std::string update_source_root_;

  mutable std::mutex mu_;
  // Guarded by mu_. Replaced by each successful source preparation, cleared by every task
  // context read; `context_generation_` counts those reads, so a preparation that started before
  // one does not store its result after it.
  std::optional<TrustedUpdateSourceContext> source_context_;
  std::uint64_t context_generation_ = 0;
  // Guarded by mu_. Counts each update request this process sends, when it goes out and when it is
  // answered; by task (team id and public id), the count at the latest of those. An operation of
  // the task prepared before that is stale: the update changed the task it was confirmed against.
  std::uint64_t updates_sent_ = 0;
  std::map<std::string, std::uint64_t> task_updates_sent_;

  // The operation journal (operation.cc): its root, set once at construction after the clean-up
  // (empty: disabled), and the prepared updates by confirmation hash, guarded by mu_.
  TaskUpdateJournal journal_;

  // commit.cc. The steps after the per-operation lock was taken; the caller finishes the attempt.
  CommitSubmitTaskUpdateOutput CommitLocked(const base::Context& ctx, const CommitSubmitTaskUpdateInput& in,
                                            const std::shared_ptr<PreparedTaskUpdateSubmit>& op);
  // Ends an attempt: stores its output (and a published one on the operation), detaches it from
  // the operation and wakes the commits waiting for it.
  CommitSubmitTaskUpdateOutput FinishCommit(PreparedTaskUpdateSubmit& op, TaskUpdateCommitAttempt& attempt,
                                            CommitSubmitTaskUpdateOutput out);
  // Makes the operation terminal (retry count 1), writes it and answers `out`.
  CommitSubmitTaskUpdateOutput StopCommit(const std::shared_ptr<PreparedTaskUpdateSubmit>& op,
                                          CommitSubmitTaskUpdateOutput out);
  // The answer to a failed context read, or to an update request the service refused the first
  // time it was sent.
  CommitSubmitTaskUpdateOutput CommitError(const std::shared_ptr<PreparedTaskUpdateSubmit>& op,
                                           const base::Error& error);
  // The answer to a commit of an operation whose update request went out unanswered, that could
  // not learn the outcome (`status`): open for the next commit while `may_pass` and rounds are
  // left, else ended with the outcome unknown.
  CommitSubmitTaskUpdateOutput OutcomeStillUnknown(const std::shared_ptr<PreparedTaskUpdateSubmit>& op,
                                                   std::string status, bool may_pass);
  // Whether an update of the operation's task was sent by this process since the operation was
  // prepared; with `mark`, when none was, counts the operation's own as sent (under mu_).
  bool SiblingUpdateSent(PreparedTaskUpdateSubmit& op, bool mark);
  // Writes the operation's record (then asks the test hook, when set).
  base::Status PersistStage(const std::shared_ptr<PreparedTaskUpdateSubmit>& op) const;
};

}  // namespace mcpserver::updates
