// The runtime-state resolver against the in-process fake service: which error field each failure
// lands in, when the service is asked at all, and what fingerprint it is asked about.
#include "startup/runtime_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "credentialstore/memory_backend.h"
#include "credentialstore/store.h"
#include "crypto/hash.h"
#include "fakeservice/fake_service.h"
#include "platform/special_files.h"
#include "platform/wine.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace startup {
namespace {

const VersionSettings kMatchingVersions{"1.4.0", "1.4.0", "m2"};
// A credential of the right shape that the fake never handed out.
const std::string kUnknownCredential = "ic_" + std::string(43, 'Q');

std::shared_ptr<credentialstore::Store> EmptyStore() {
  return credentialstore::ForLocalProfile(credentialstore::LocalProfile::kDudorazed,
                                          std::make_shared<credentialstore::MemoryBackend>())
      .value();
}

// "" for no error, "http <status>" for a service answer, else the sentinel's code ("error" when
// the chain has none).
std::string Kind(const std::optional<base::Error>& error) {
  if (!error.has_value()) return "";
  if (const auto* api = error->As<apiclient::APIError>()) return "http " + std::to_string(api->status_code);
  return error->code().empty() ? "error" : std::string(error->code());
}

struct Inputs {
  std::shared_ptr<credentialstore::Store> store;
  std::string origin;
  std::string root;
};

class RuntimeStateTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    installation_ = fake_.AddInstallation();
    support::MakeDir(workspace_);
    // Wine makes no symbolic link: there the workspace is named directly.
    if (platform::WineVersion()) {
      link_ = workspace_;
    } else {
      ASSERT_TRUE(platform::CreateSymlink(workspace_, link_).ok());
    }
  }

  // A store holding an installation with `credential` for this machine's device id.
  std::shared_ptr<credentialstore::Store> StoreWith(const std::string& credential) {
    auto store = EmptyStore();
    credentialstore::Installation record{store->DeviceID(ctx_).value(),
                                         uuid::Parse(installation_.installation_id).value(),
                                         uuid::Parse(installation_.user_id).value(), credential};
    EXPECT_TRUE(store->SaveInstallation(ctx_, record).ok());
    return store;
  }

  // Authorizes the workspace for the installation the way a person would, then forgets the
  // requests that took.
  void AuthorizeWorkspace() {
    auto client = apiclient::Client::NewAuthenticated(fake_.origin(), http_, installation_.credential).value();
    auto begun = client.BeginWorkspaceAuthorization(ctx_, {"work", Fingerprint()});
    ASSERT_OK(begun);
    fake_.ApproveWorkspace(begun->public_id);
    ASSERT_TRUE(client.PollWorkspaceAuthorization(ctx_, begun->public_id, begun->workspace_secret).ok());
    fake_.ClearRequests();
  }

  Inputs Defaults() { return {StoreWith(installation_.credential), fake_.origin(), workspace_}; }

  mcpserver::RuntimeState Resolve(const Inputs& in, const VersionSettings& versions = kMatchingVersions) {
    return ResolveMCPRuntimeState(ctx_, *in.store, in.origin, in.root, http_, versions);
  }

  std::string Fingerprint() const { return crypto::Sha256Hex(workspace_); }

  base::Context ctx_ = base::Context::Background();
  fakeservice::FakeService fake_;
  fakeservice::Installation installation_;
  apiclient::HTTPClient http_{apiclient::TestTransport({}), std::chrono::milliseconds(10'000)};
  support::TempDir dir_;
  std::string workspace_ = dir_.Join("work");
  std::string link_ = dir_.Join("link");
};

TEST_F(RuntimeStateTest, EachFailureLandsInItsOwnField) {
  struct Case {
    const char* name;
    std::function<void(RuntimeStateTest&, Inputs&)> arrange;
    bool authenticated;
    std::string authentication_error;
    std::string root_error;
    std::string authorization_error;
    bool bound;
    bool asks_service;
    bool refused = false;  // the stored installation is named as the one the service refused
  };
  const std::vector<Case> cases = {
      {"authorized workspace named through a link",
       [](RuntimeStateTest& t, Inputs& in) {
         t.AuthorizeWorkspace();
         in.root = t.link_;
       },
       true, "", "", "", true, true},
      {"workspace not authorized", [](RuntimeStateTest&, Inputs&) {}, true, "", "", "", false, true},
      {"no installation stored", [](RuntimeStateTest&, Inputs& in) { in.store = EmptyStore(); }, false,
       "credential_not_found", "", "", false, false},
      {"empty workspace root", [](RuntimeStateTest&, Inputs& in) { in.root.clear(); }, true, "",
       "task_binding_invalid_argument", "", false, false},
      {"service rejects the credential with 401",
       [](RuntimeStateTest& t, Inputs& in) { in.store = t.StoreWith(kUnknownCredential); }, false,
       "credential_invalid", "", "", false, true, true},
      {"service fails with 500",
       [](RuntimeStateTest& t, Inputs&) {
         t.AuthorizeWorkspace();
         t.fake_.InjectFault("GET", "/api/workspace-authorizations/current",
                             fakeservice::Fault::Status(500, "internal_error"));
       },
       true, "", "", "http 500", false, true},
      {"connection dropped",
       [](RuntimeStateTest& t, Inputs&) {
         t.AuthorizeWorkspace();
         t.fake_.InjectFault("GET", "/api/workspace-authorizations/current",
                             fakeservice::Fault::Of(fakeservice::Fault::Kind::kApplyThenDrop));
       },
       true, "", "", "api_request_failed", false, true},
      {"origin the client refuses", [](RuntimeStateTest&, Inputs& in) { in.origin = "ftp://example.com"; }, true,
       "", "", "error", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.ClearFaults();
    // A fresh installation per row, so no row inherits another's authorization.
    installation_ = fake_.AddInstallation();
    Inputs in = Defaults();
    c.arrange(*this, in);
    mcpserver::RuntimeState state = Resolve(in);
    EXPECT_EQ(state.authenticated, c.authenticated);
    EXPECT_EQ(Kind(state.authentication_error), c.authentication_error);
    EXPECT_EQ(Kind(state.workspace_root_error), c.root_error);
    EXPECT_EQ(Kind(state.workspace_authorization_error), c.authorization_error);
    EXPECT_EQ(state.workspace_bound, c.bound);
    EXPECT_EQ(state.refused_installation == uuid::Parse(installation_.installation_id).value(), c.refused);
    std::vector<fakeservice::LoggedRequest> requests = fake_.Requests();
    ASSERT_EQ(requests.size(), c.asks_service ? 1u : 0u);
    if (c.asks_service) {
      EXPECT_EQ(requests[0].path, "/api/workspace-authorizations/current");
      EXPECT_EQ(requests[0].query, "workspace_fingerprint=" + Fingerprint());
    }
    fake_.ClearRequests();
  }
}

TEST_F(RuntimeStateTest, UnreachableServiceLeavesTheInstallationAccepted) {
  fakeservice::FakeService down;
  ASSERT_TRUE(down.Start());
  Inputs in = Defaults();
  in.origin = down.origin();
  down.Stop();
  mcpserver::RuntimeState state = Resolve(in);
  EXPECT_TRUE(state.authenticated);
  EXPECT_FALSE(state.authentication_error.has_value());
  EXPECT_EQ(Kind(state.workspace_authorization_error), "api_request_failed");
  EXPECT_FALSE(state.workspace_bound);
}

TEST_F(RuntimeStateTest, VersionsDecideCompatibilityAlone) {
  AuthorizeWorkspace();
  struct Case {
    VersionSettings versions;
    bool compatible;
  };
  const Case cases[] = {
      {{"1.4.0", "1.4.0", "m2"}, true},  {{"1.4.0", "", "m2"}, false},      {{"", "", "m2"}, false},
      {{"1.4.0", "1.4.1", "m2"}, false}, {{"1.4.0", "1.4.0", "m1"}, false}, {{"1.4.0", "1.4.0", "M2"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.versions.version + "/" + c.versions.plugin_version + "/" + c.versions.protocol_version);
    mcpserver::RuntimeState state = Resolve(Defaults(), c.versions);
    EXPECT_EQ(state.compatible, c.compatible);
    EXPECT_TRUE(state.authenticated);
    EXPECT_TRUE(state.workspace_bound);
    EXPECT_TRUE(state.plugin_installed);
    EXPECT_FALSE(state.plugin_ui_required);
    EXPECT_FALSE(state.plugin_reload_required);
    EXPECT_TRUE(state.cli_available);
    EXPECT_EQ(state.cli_source, "plugin");
    EXPECT_EQ(state.server_compatibility, "unverified");
    EXPECT_FALSE(state.browser_fallback_required);
  }
}

}  // namespace
}  // namespace startup
