// The pull coordinator: the object behind artifact_prepare_pull and artifact_commit_pull.
// Pulling is two calls with a person's approval between them where local files would be
// replaced: a read-only prepare that compares the folder, its local state and the artifact's
// current revision and keeps one prepared pull, then a commit that presents the prepare's
// confirmation hash and hands everything the prepare saw to the sync engine as the expectation
// it must still find before it writes anything.
//
// One mutex serialises every prepare and commit, network requests and the engine's whole pull
// included; the workspace lock is taken inside it (by the prepare between its two reads, by the
// engine during the pull), never waited for.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/client.h"
#include "base/context.h"
#include "content/content.h"
#include "credentialstore/store.h"
#include "crypto/random.h"
#include "localpublish/scanner.h"
#include "localsync/control.h"
#include "localsync/journal.h"
#include "localsync/legacy_bindings.h"
#include "localsync/lock.h"
#include "localsync/pull_api.h"
#include "localsync/pull_engine.h"
#include "localsync/state.h"
#include "mcpserver/answer_words.h"
#include "mcpserver/config.h"
#include "mcpserver/pull/confirmation.h"
#include "mcpserver/pull/records.h"

namespace mcpserver::pull {

// Runs one confirmed pull, and finishes an interrupted one before a prepare reads the folder. The
// sync engine serves both; a configuration may hand in its own.
class PullRunner {
 public:
  virtual ~PullRunner() = default;
  virtual localsync::Result Pull(const base::Context& ctx, const localsync::PullRequest& request) = 0;
  // The engine's RecoverPending: an empty Result when the folder held no pull to recover.
  virtual localsync::Result RecoverPending(const base::Context& ctx, const std::string& workspace_root) = 0;
};

// What a coordinator of the sync engine's tools (pull, restore) is built from.
struct EngineToolOptions {
  std::string server_url;  // canonical origin
  apiclient::HTTPClient http;
  std::shared_ptr<credentialstore::Store> credentials;
  std::shared_ptr<const localpublish::WorkspaceScanner> scanner;
  std::optional<localsync::LockManager> locks;          // required
  crypto::RandomSource* random = nullptr;               // the system source when null
  std::shared_ptr<localsync::BindingStore> bindings;    // handed to the engine only; may be null
  std::string device_name;
};

// Fills `options` from the configuration; false when it cannot be built (no credential store, a
// server URL that does not parse, no lock manager to be had).
bool EngineToolOptionsFrom(const Config& config, EngineToolOptions& options);

// The sync engine that serves one installation's confirmed operation. It scans with the workspace
// scanner only, so a configuration that brought another scanner cannot have one; `family` ("pull",
// "restore") names the tools in the errors.
base::Result<std::unique_ptr<localsync::Engine>> NewToolEngine(const EngineToolOptions& options,
                                                               const credentialstore::Installation& installation,
                                                               std::string_view family, bool allow_m2_binding);

// Everything a coordinator is built from; NewPullCoordinator fills it from the configuration.
struct PullOptions : EngineToolOptions {
  std::shared_ptr<PullRunner> runner;  // null: an engine for each commit
};

// The one outstanding prepared pull: what the prepare saw, which the commit hands to the engine.
struct PreparedPull {
  std::string root;
  std::string identity;
  credentialstore::Installation installation;
  localsync::Permission permission = localsync::Permission::kViewer;
  bool has_local = false;
  std::optional<localsync::Journal> journal;  // the edit journal whose lease the pull takes over
  localsync::Workspace workspace;             // nil id: the folder has no workspace yet
  bool workspace_via_lease = false;           // a commenter: the lease status stands for the workspace
  localsync::LeaseStatus lease_status;
  localsync::RevisionManifest target;
  PullConfirmation confirmation;
  std::string hash;
};

class PullCoordinator {
 public:
  explicit PullCoordinator(PullOptions options);

  // artifact_prepare_pull (prepare.cc).
  PreparePullOutput Prepare(const base::Context& ctx, const PreparePullInput& input);
  // artifact_commit_pull (commit.cc).
  CommitPullOutput Commit(const base::Context& ctx, const CommitPullInput& input);

 private:
  // What one reading of the disk gave.
  struct PrepareState {
    localsync::Control resolved;
    std::optional<localsync::LocalBaseline> local;
    std::optional<localsync::Journal> journal;
    std::string workspace_id{localsync::kNilUUID};
  };

  // prepare.cc; the caller holds mu_. Each answers an empty status on success.
  PreparePullOutput PrepareLocked(const base::Context& ctx, const PreparePullInput& input);
  // Ends what an earlier operation left in the folder and a pull may end: an interrupted pull,
  // through the engine's own recovery, and an edit intent that is over. A failure only while the
  // folder still holds what could not be ended.
  PreparePullOutput SettlePending(const base::Context& ctx, const localsync::Control& resolved,
                                  const credentialstore::Installation& installation) const;
  // The prepare found the folder up to date under an edit lease acquired for this pull: the lease
  // goes back and the edit journal is removed, as the pull itself would have done.
  PreparePullOutput EndEditHandover(const base::Context& ctx, const apiclient::Client& client,
                                    const localsync::Control& resolved, const localsync::Journal& edit) const;
  PreparePullOutput LoadPrepareAuthority(const PreparePullInput& input,
                                         const credentialstore::Installation& installation,
                                         PrepareState& state) const;
  PreparePullOutput ReadRegistration(const base::Context& ctx, localsync::PullAPI& api,
                                     const localsync::ArtifactSummary& artifact, PreparedPull& prepared) const;

  // commit.cc
  base::Result<std::shared_ptr<PullRunner>> NewPullRunner(const credentialstore::Installation& installation) const;

  const PullOptions options_;
  std::mutex mu_;
  std::optional<PreparedPull> prepared_;  // guarded by mu_
};

// The coordinator of the server's configuration, or null when it cannot be built (no credential
// store, a server URL that does not parse, no lock manager to be had); then the pull tools are
// not registered.
std::shared_ptr<PullCoordinator> NewPullCoordinator(const Config& config);

// The sorted paths a pull of `target` into a folder holding `local` creates, replaces or deletes.
std::vector<std::string> PullOverwritePaths(const content::Manifest& local, const content::Manifest& target);

// The answer of a commit the engine ran.
CommitPullOutput CommitPullResult(const PreparedPull& prepared, const localsync::Result& result);

}  // namespace mcpserver::pull
