// The pull engine's test bench: a scratch directory holding the workspace, the lock directory and
// a file-backed credential store (so a child process sees the same store), a standing clock, the
// in-memory service with one artifact (or a service of the test's own), and the checks every pull
// test makes afterwards.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "fake_pull_service.h"
#include "fixtures.h"
#include "localsync/pull_engine.h"
#include "support/stepping_clock.h"

namespace localsync::testing {

inline constexpr std::string_view kInstallUser = "44444444-4444-4444-8444-444444444444";

using Tree = std::map<std::string, std::string>;

// Every regular file below `root` by its relative path with "/", and every empty directory with a
// trailing "/" mapped to "".
Tree ReadTree(const std::string& root);

// The tree with the protected entries BindAtRevision1 adds.
Tree WithProtected(Tree tree);
// The workspace's own files, without its `.artifact` state.
Tree Content(const std::string& root);
// Replaces an existing file's content.
void Overwrite(const std::string& path, std::string_view bytes);

// Picks the steps of a pull that a stop is tried at, in the order the pull passes its fault hook:
// every step but those inside an atomic file write, of which only the one before its rename counts
// (its temporary file then holds everything; any earlier stop leaves no more than that, or, before
// the first write of a pull, an empty control directory, which the first write's first step
// stands for).
class StopFilter {
 public:
  bool operator()(std::string_view step);

 private:
  bool wrote_ = false;
};
// A hook that records every stop point in `steps`.
FaultHook RecordStops(std::vector<std::string>& steps);
// A hook that stops the pull at its `n`-th stop point, after calling `at_stop`.
FaultHook StopAt(std::size_t n, std::function<void()> at_stop = nullptr);

// Where the tests that run thousands of pulls keep their scratch directories: a file system in
// memory when the system has one (its flushes cost nothing), else the usual temporary directory.
std::string ManyPullsScratchBase();

class PullHarness {
 public:
  // A fresh bench under `directory`, or the one a parent process prepared there.
  explicit PullHarness(std::string directory);

  std::string Root() const { return directory_ + "/ws"; }
  std::string ServiceFile() const { return directory_ + "/service.json"; }
  const std::string& directory() const { return directory_; }

  // An engine of this bench's account, or of `account` when one is given.
  std::unique_ptr<Engine> MakeEngine(FaultHook fault = nullptr,
                                     std::shared_ptr<credentialstore::OperationSecretStore> secrets = nullptr,
                                     std::shared_ptr<BindingStore> bindings = nullptr,
                                     std::shared_ptr<credentialstore::Store> account = nullptr);
  Result Pull(bool force, std::string slug = std::string(kSlug), FaultHook fault = nullptr);
  // The credential store of another person signed in on this computer: a device and user of
  // their own, the same lock directory.
  std::shared_ptr<credentialstore::Store> AnotherAccount();

  // Revision 1 and 2 of the artifact.
  static Tree Revision1();
  static Tree Revision2();
  // Makes the workspace a clean checkout of revision 1 (with protected entries beside it).
  void BindAtRevision1() { BindAt(1); }
  void BindAt(std::int64_t revision);
  // The workspace id of the local state.
  std::string WorkspaceID();

  // A restore of `source` as a person would have confirmed the folder as it is now, under the
  // workspace's lease on the service; the confirmation hash stands for the tools' own.
  RestoreCommitRequest RestoreRequest(std::int64_t source);
  Result Restore(const RestoreCommitRequest& request, FaultHook fault = nullptr);

  // No control directory (pending or completed) beside the root, and no pull secret left.
  void ExpectNoLeftovers();
  // The workspace's state and baseline describe `revision` of the artifact.
  void ExpectState(std::int64_t revision);
  std::vector<credentialstore::PullOperationSecret> Secrets();

  // Stands still in the engine's waits (at TestEpoch() until a test moves it).
  support::StillClock clock;
  FakePullService service{&clock};
  // The service the engine reaches; the in-memory `service` when null.
  std::shared_ptr<PullAPI> api;
  std::shared_ptr<credentialstore::Backend> backend;
  std::shared_ptr<credentialstore::Store> store;

 private:
  std::string directory_;
};

}  // namespace localsync::testing
