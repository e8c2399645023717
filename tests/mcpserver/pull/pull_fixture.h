// The publish fixture's logged-in device with an artifact published from its folder `site`
// (index.html, css/site.css, notes.txt at revision 1), a second, empty folder `copy` to pull
// into, and pull coordinators built on the same credential store and lock directory.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "mcpserver/pull/coordinator.h"
#include "publish_fixture.h"

namespace mcpserver::pull::testing {

using Tree = std::map<std::string, std::string>;

// The regular files below `root` by relative path, `.artifact` left out.
Tree ReadTree(const std::string& root);

class PullTest : public publish::testing::PublishTest {
 protected:
  void SetUp() override;

  std::shared_ptr<PullCoordinator> NewPull(const std::function<void(PullOptions&)>& adjust = {});

  // Publishes the folder `site` as it now is as the artifact's next revision.
  void PublishSite();
  // Writes a file of the folder `site`.
  void WriteSite(const std::string& relative, const std::string& bytes) const;

  PreparePullOutput Prepare(PullCoordinator& pull, const std::string& root, const std::string& slug = "");
  // Prepares `copy` with the artifact's slug and commits it.
  CommitPullOutput PullCopy(PullCoordinator& pull);

  std::string site_;
  std::string copy_;
  std::string slug_;
  Tree published_;  // the files of the artifact's current revision
};

}  // namespace mcpserver::pull::testing
