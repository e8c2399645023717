// The restore coordinator: the object behind artifact_prepare_restore_revision and
// artifact_commit_restore_revision. A restore makes a retained revision the artifact's next one
// and installs it into the bound folder, so it is two calls with a person's approval between
// them: a prepare that reads everything, holds the workspace's edit lease and keeps one prepared
// restore, and a commit that presents the prepare's hash and hands the approved restore to the
// sync engine. An interrupted restore is offered for commit again instead of starting another.
//
// One mutex serialises every prepare and commit, network requests and the engine's whole restore
// included. Until the engine is called the coordinator gives back only a lease its own prepare
// acquired; from that call on the lease is the engine's.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "apiclient/client.h"
#include "base/context.h"
#include "credentialstore/store.h"
#include "crypto/random.h"
#include "localpublish/scanner.h"
#include "localsync/control.h"
#include "localsync/journal.h"
#include "localsync/lock.h"
#include "localsync/pull_engine.h"
#include "localsync/restore_api.h"
#include "localsync/state.h"
#include "mcpserver/config.h"
#include "mcpserver/pull/confirmation.h"
#include "mcpserver/pull/coordinator.h"
#include "mcpserver/restore/records.h"

namespace mcpserver::restore {

// Runs one confirmed restore. The sync engine serves it; a configuration may hand in its own.
class RestoreRunner {
 public:
  virtual ~RestoreRunner() = default;
  virtual localsync::Result CommitRestore(const base::Context& ctx, const localsync::RestoreCommitRequest& request) = 0;
};

struct RestoreOptions : pull::EngineToolOptions {
  std::shared_ptr<RestoreRunner> runner;  // null: an engine for each commit
};

// The one outstanding prepared restore. A resumption of a journaled restore (`recovery`) fills
// only what the journal holds.
struct PreparedRestore {
  std::string root;
  credentialstore::Installation installation;
  std::optional<localsync::LocalBaseline> local;
  std::optional<localpublish::Snapshot> snapshot;
  localsync::ArtifactSummary summary;
  localsync::Workspace workspace;
  localsync::RevisionManifest source;
  localsync::RevisionManifest current;
  apiclient::LeaseCondition condition;
  bool owns_lease = false;
  std::optional<apiclient::Client> client;  // kept to give back a lease this prepare acquired
  std::optional<localsync::Journal> edit_journal;
  std::string restore_key;
  pull::RestoreConfirmation confirmation;
  std::string confirmation_id;
  bool recovery = false;
};

class RestoreCoordinator {
 public:
  explicit RestoreCoordinator(RestoreOptions options);

  // artifact_prepare_restore_revision (prepare.cc).
  PrepareRestoreOutput Prepare(const base::Context& ctx, const PrepareRestoreInput& input);
  // artifact_commit_restore_revision (commit.cc).
  CommitRestoreOutput Commit(const base::Context& ctx, const CommitRestoreInput& input);

 private:
  // What one reading of the disk gave.
  struct PrepareState {
    localsync::Control resolved;
    std::optional<localsync::LocalBaseline> local;
    std::optional<localsync::Journal> edit_journal;
  };

  // prepare.cc; the caller holds mu_. Each answers an empty status on success.
  PrepareRestoreOutput PrepareLocked(const base::Context& ctx, const PrepareRestoreInput& input);
  PrepareRestoreOutput LoadRestoreAuthority(const credentialstore::Installation& installation,
                                            PrepareState& state) const;
  // Handles a workspace whose journal belongs to a restore; `handled` false otherwise.
  PrepareRestoreOutput PrepareExistingRestore(const base::Context& ctx, const PrepareRestoreInput& input,
                                              const localsync::Control& resolved,
                                              const credentialstore::Installation& installation, bool& handled);
  PrepareRestoreOutput PrepareLocalConfirmation(const base::Context& ctx, const localsync::Control& resolved,
                                                const credentialstore::Installation& installation,
                                                const localsync::Journal& journal);
  // Takes the previous prepared restore out and gives back a lease it acquired.
  void ReleasePreparedLease(const base::Context& ctx);
  crypto::RandomSource& Random() const;

  // commit.cc
  base::Result<std::shared_ptr<RestoreRunner>> NewRestoreRunner(const credentialstore::Installation& installation) const;

  const RestoreOptions options_;
  std::mutex mu_;
  std::optional<PreparedRestore> prepared_;  // guarded by mu_
};

// The coordinator of the server's configuration, or null when it cannot be built; then the
// restore tools are not registered.
std::shared_ptr<RestoreCoordinator> NewRestoreCoordinator(const Config& config);

// Gives back the lease of a prepared restore when its prepare acquired it; the outcome is not
// looked at (a lease not given back expires on the service).
void ReleaseRestoreLease(const base::Context& ctx, const PreparedRestore& prepared);

// The answer of a commit the engine ran.
CommitRestoreOutput CommitRestoreResult(const PreparedRestore& prepared, const localsync::Result& result);

}  // namespace mcpserver::restore
