// The publish fixture's logged-in device with its folder `site` published as revision 1 of its
// own artifact (a bound workspace, the lease idle), an empty folder `empty`, a second user who
// owns an artifact of their own with one revision, and edit coordinators on the same credential
// store and lock directory.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mcpserver/edit/coordinator.h"
#include "mcpserver/pull/coordinator.h"
#include "mcpserver/restore/coordinator.h"
#include "publish_fixture.h"

namespace mcpserver::edit::testing {

// The options of an edit coordinator on the fake at `origin` and the scratch directory `dir`.
EditOptions EditOptionsFor(const std::string& origin, const std::string& dir,
                           std::shared_ptr<credentialstore::Store> store);

class EditTest : public publish::testing::PublishTest {
 protected:
  void SetUp() override;

  std::shared_ptr<EditCoordinator> NewEdit(const std::function<void(EditOptions&)>& adjust = {});
  // The tool families that take an acquired lease over, on the same store and lock directory.
  std::shared_ptr<pull::PullCoordinator> NewPull() const;
  std::shared_ptr<restore::RestoreCoordinator> NewRestore() const;
  // The pull, publish and restore prepares of `site_`, each with the words it answers when nothing
  // keeps the folder from it (a restore prepared is withdrawn again, giving its lease back).
  struct SitePrepare {
    const char* name;
    std::function<std::string()> prepare;
    std::string words;
  };
  std::vector<SitePrepare> SitePrepares();

  RequestEditOutput Request(EditCoordinator& edit, const std::string& root, const std::string& slug,
                            const std::string& resume, const std::string& key, bool cancel = false);
  ReleaseEditOutput Release(EditCoordinator& edit, const std::string& root, const std::string& handle,
                            const std::string& key);

  // The journal of `root`'s control directory (an empty journal when there is none).
  localsync::Journal JournalOf(const std::string& root) const;
  bool HasControl(const std::string& root) const;
  // Whether nobody holds the lease of `slug` now.
  bool LeaseIdle(const std::string& slug) const;
  // Runs a control command of the fake for the lease request the journal of `root` recorded.
  void Decide(const std::string& command, const std::string& root, const std::string& slug,
              const nlohmann::json& extra = nlohmann::json::object());
  // Shares the other user's artifact with this device's user.
  void Grant(const std::string& permission);

  std::string site_;       // bound to slug_, workspace workspace_id_
  std::string slug_;
  std::string workspace_id_;
  std::string empty_;      // an empty folder beside it
  fakeservice::Installation owner_;  // another user
  std::optional<apiclient::Client> owner_client_;
  std::string theirs_;     // the other user's artifact, revision 1
  uuid::UUID owner_workspace_;
};

}  // namespace mcpserver::edit::testing
