// The publish fixture's logged-in device with an artifact published from its folder `site`
// (index.html, css/site.css, notes.txt at revision 1), a second, empty folder `copy` to pull
// into, and pull coordinators built on the same credential store and lock directory.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "localsync/errors.h"
#include "localsync/pull_engine.h"
#include "mcpserver/pull/coordinator.h"
#include "mcpserver/restore/coordinator.h"
#include "publish_fixture.h"

namespace mcpserver::pull::testing {

using Tree = std::map<std::string, std::string>;

// The regular files below `root` by relative path, `.artifact` left out.
Tree ReadTree(const std::string& root);

// The sync engine with a hook at its steps, as the runner of the pull and restore tools' commits
// that stops where a crash or a lost answer would stop it, or where another program acts.
class HookedRunner final : public PullRunner, public restore::RestoreRunner {
 public:
  explicit HookedRunner(std::unique_ptr<localsync::Engine> engine) : engine_(std::move(engine)) {}
  localsync::Result Pull(const base::Context& ctx, const localsync::PullRequest& request) override {
    return engine_->Pull(ctx, request);
  }
  localsync::Result RecoverPending(const base::Context& ctx, const std::string& workspace_root) override {
    return engine_->RecoverPending(ctx, workspace_root);
  }
  localsync::Result CommitRestore(const base::Context& ctx, const localsync::RestoreCommitRequest& request) override {
    return engine_->CommitRestore(ctx, request);
  }

 private:
  std::unique_ptr<localsync::Engine> engine_;
};

class PullTest : public publish::testing::PublishTest {
 protected:
  void SetUp() override;

  std::shared_ptr<PullCoordinator> NewPull(const std::function<void(PullOptions&)>& adjust = {});
  // The sync engine of the fixture's device, as the tools build it, with `fault` at its steps.
  std::unique_ptr<localsync::Engine> NewEngine(localsync::FaultHook fault = nullptr);

  // Publishes the folder `site` as it now is as the artifact's next revision.
  void PublishSite();
  // Writes a file of the folder `site`.
  void WriteSite(const std::string& relative, const std::string& bytes) const;

  PreparePullOutput Prepare(PullCoordinator& pull, const std::string& root, const std::string& slug = "");
  // Prepares `copy` with the artifact's slug and commits it.
  CommitPullOutput PullCopy(PullCoordinator& pull);
  // PullCopy through an engine whose clean-up stops right after the control directory took its
  // completed name, as a process ending there would: answers what that form's journal holds, the
  // journal of a finished pull of `copy`, and removes the form.
  std::string FinishedJournalOfCopy();

  std::string site_;
  std::string copy_;
  std::string slug_;
  Tree published_;  // the files of the artifact's current revision
};

}  // namespace mcpserver::pull::testing
