// The native-notification controller over a scripted notifier: the availability it reports, the
// snapshot a change must match before the notifier is touched, the statuses its errors become,
// and the task-binding test over real binding files.
#include "startup/notification_controller.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "buildinfo/buildinfo.h"
#include "credentialstore/memory_backend.h"
#include "mcpserver/notifications/coordinator.h"
#include "nativenotifier/errors.h"
#include "nativenotifier/profile.h"
#include "platform/path_policy.h"
#include "support/temp_dir.h"

namespace startup {
namespace {

using mcpserver::NativeNotificationAcceptedState;
using mcpserver::NativeNotificationConfigureRequest;
using mcpserver::NativeNotificationRuntimeState;

const std::string kOrigin = "https://morvane.example.com";
const std::string kUser = "44444444-4444-4444-8444-444444444444";
const std::string kInstallation = "66666666-6666-4666-8666-666666666666";
const std::string kRelease = "0.3.1";
const std::string kDigest(64, 'a');

std::string AUMID(const std::string& host) {
  return std::string(nativenotifier::ProfileForHost(host).value().WindowsAUMID());
}

// Answers what the test scripts and records every change it is asked to apply.
class ScriptedNotifier final : public watchdaemon::NativeNotificationController {
 public:
  ScriptedNotifier() {
    nativenotifier::State manifest;
    manifest.platform_identity = AUMID("dudorazed");
    manifest.helper_release = kRelease;
    manifest.helper_sha256 = kDigest;
    report.state = {"enabled", "dudorazed", "windows", AUMID("dudorazed"), kRelease, kDigest, manifest};
  }
  watchdaemon::NativeNotificationConfigureReport ConfigureNativeNotification(const base::Context&,
                                                                          const std::string& change) override {
    changes.push_back(change);
    return answer;
  }
  watchdaemon::NativeNotificationStateReport NativeNotificationRuntimeState(const base::Context&) override {
    return report;
  }

  watchdaemon::NativeNotificationStateReport report;
  watchdaemon::NativeNotificationConfigureReport answer{{"disabled", {}}, std::nullopt};
  std::vector<std::string> changes;
};

// Every field, so a whole state is compared in one expectation.
std::string Show(const NativeNotificationRuntimeState& s) {
  std::string out = s.host + "|" + s.platform + "|" + s.identity + "|bound=" + std::to_string(s.task_bound) +
                    "|package=" + std::to_string(s.package_available) +
                    "|identity=" + std::to_string(s.identity_available) + "|" + s.helper_release + "|" +
                    s.helper_sha256 + "|enabled=";
  if (s.enabled) out += s.enabled->identity + "," + s.enabled->helper_release + "," + s.enabled->helper_sha256;
  return out;
}

NativeNotificationRuntimeState OnlyHost(const std::string& host) {
  NativeNotificationRuntimeState state;
  state.host = host;
  return state;
}

// The request that matches the scripted notifier's default state.
NativeNotificationConfigureRequest MatchingRequest() {
  return {"dudorazed", "disable", std::string(buildinfo::PlatformName()), AUMID("dudorazed"), kRelease, kDigest,
          NativeNotificationAcceptedState{AUMID("dudorazed"), kRelease, kDigest}, true};
}

// An absolute root as this system writes one, escaped for a JSON string.
std::string JsonRoot() {
  return platform::NativePolicy().IsAbsolute("/nowhere/work") ? "/nowhere/work" : "C:\\\\nowhere\\\\work";
}

// One bindings.json record for `origin`; `invalidated_at` is "null" or a quoted time.
std::string Record(const std::string& origin, const std::string& user, const std::string& installation,
                   const std::string& invalidated_at = "null") {
  return "{\"server_origin\":\"" + origin +
         "\",\"team_id\":\"55555555-5555-4555-8555-555555555555\",\"task_public_id\":\"t_AAAAAAAAAAAAAAAA\","
         "\"user_id\":\"" +
         user + "\",\"installation_id\":\"" + installation +
         "\",\"root\":\"" + JsonRoot() + "\",\"bound_at\":\"2026-08-13T10:00:00Z\",\"invalidated_at\":" + invalidated_at +
         "}";
}

class ControllerTest : public ::testing::Test {
 public:
  void SetUp() override {
    store_ = credentialstore::ForLocalProfile(credentialstore::LocalProfile::kDudorazed,
                                              std::make_shared<credentialstore::MemoryBackend>())
                 .value();
  }

  void LogIn() {
    credentialstore::Installation record{store_->DeviceID(ctx_).value(), uuid::Parse(kInstallation).value(),
                                         uuid::Parse(kUser).value(), "ic_" + std::string(43, 'Q')};
    ASSERT_TRUE(store_->SaveInstallation(ctx_, record).ok());
  }

  // Writes bindings.json with `records` into `directory`; nothing when there are none.
  static void WriteBindings(const std::string& directory, const std::optional<std::string>& records) {
    if (!records.has_value()) return;
    support::WriteFile(platform::NativePolicy().Join({directory, "bindings.json"}),
                       "{\"schema_version\":\"morvane.task-bindings/v1\",\"bindings\":[" + *records + "]}\n");
  }

  NativeNotificationController Controller(credentialstore::Host host = credentialstore::Host::kDudorazed,
                                           bool with_notifier = true) {
    return NativeNotificationController(
        {host, kOrigin, app_, legacy_, store_, with_notifier ? notifier_ : nullptr});
  }

  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<credentialstore::Store> store_;
  std::shared_ptr<ScriptedNotifier> notifier_ = std::make_shared<ScriptedNotifier>();
  support::TempDir dir_;
  std::string app_ = dir_.Join("app");
  std::string legacy_ = dir_.Join("legacy");
};

TEST_F(ControllerTest, DisabledControllerOffersNothing) {
  LogIn();
  WriteBindings(app_, Record(kOrigin, kUser, kInstallation));
  auto check = [&](NativeNotificationController& controller) {
    EXPECT_FALSE(controller.NativeNotificationAvailable());
    EXPECT_EQ(Show(controller.Status(ctx_)), Show(OnlyHost("dudorazed")));
    EXPECT_EQ(controller.Configure(ctx_, MatchingRequest()).status, "package_unavailable");
  };
  NativeNotificationController direct = Controller(credentialstore::Host::kDudorazed, false);
  check(direct);
  check(*ConfiguredNativeNotificationController(credentialstore::Host::kDudorazed, kOrigin, app_, legacy_, store_,
                                                false, std::string(64, '5')));
  EXPECT_TRUE(notifier_->changes.empty());
}

TEST_F(ControllerTest, ConfiguredControllerReportsTheSystemNotifier) {
  for (credentialstore::Host host : {credentialstore::Host::kDudorazed, credentialstore::Host::kCodex}) {
    const std::string name(credentialstore::ToString(host));
    SCOPED_TRACE(name);
    // No notifier lies beside this test program: the package is unavailable, as the notifier the
    // build names would be.
    const std::string shipped(64, '5');
    auto controller = ConfiguredNativeNotificationController(host, kOrigin, app_, legacy_, store_, true, shipped);
    EXPECT_TRUE(controller->NativeNotificationAvailable());
    NativeNotificationRuntimeState want;
    want.host = name;
    want.platform = std::string(buildinfo::PlatformName());
    want.identity = AUMID(name);
    want.identity_available = true;
    want.helper_release = buildinfo::Current().native_notifier_release;
    want.helper_sha256 = shipped;
    NativeNotificationRuntimeState got = controller->Status(ctx_);
    EXPECT_EQ(Show(got), Show(want));
    // The release the build gives its notifier has the version numbers the tools read.
    EXPECT_TRUE(mcpserver::ParseNativeNotificationRelease(got.helper_release).has_value()) << got.helper_release;
    NativeNotificationConfigureRequest request{name,        "enable",          got.platform, got.identity,
                                              got.helper_release, got.helper_sha256, std::nullopt, true};
    EXPECT_EQ(controller->Configure(ctx_, request).status, "package_unavailable");
  }
}

TEST_F(ControllerTest, StatusMapsTheNotifiersReport) {
  struct Case {
    const char* name;
    std::string status;
    std::string platform;
    std::optional<base::Error> error;
    bool package;
    bool identity;
    std::string platform_shown;  // the notifier's own platform is this program's
  };
  const std::string own(buildinfo::PlatformName());
  const base::Error other = base::Error::New("pipe broke");
  const std::vector<Case> cases = {
      {"enabled", "enabled", "windows", std::nullopt, true, true, own},
      {"package_unavailable status without error", "package_unavailable", "windows", std::nullopt, false, true,
       own},
      {"identity_unavailable status without error", "identity_unavailable", "macos", std::nullopt, true, false,
       "macos-universal"},
      {"package error", "disabled", "windows", nativenotifier::kErrPackageUnavailable, false, true, own},
      {"wrapped package error", "disabled", "linux", base::Error(nativenotifier::kErrPackageUnavailable).Wrap("start"),
       false, true, ""},
      {"identity error", "disabled", "windows", nativenotifier::kErrIdentityUnavailable, true, false, own},
      {"permission error", "disabled", "windows", nativenotifier::kErrPermissionUnavailable, false, false,
       own},
      {"unavailable error with a host", "disabled", "windows", nativenotifier::kErrUnavailable, false, false,
       own},
      {"other error", "enabled", "windows", other, false, false, own},
      {"identity error and package status", "package_unavailable", "windows", nativenotifier::kErrIdentityUnavailable,
       false, false, own},
  };
  NativeNotificationController controller = Controller();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notifier_->report.state.status = c.status;
    notifier_->report.state.platform = c.platform;
    notifier_->report.error = c.error;
    NativeNotificationRuntimeState want;
    want.host = "dudorazed";
    want.platform = c.platform_shown;
    want.identity = AUMID("dudorazed");
    want.package_available = c.package;
    want.identity_available = c.identity;
    want.helper_release = kRelease;
    want.helper_sha256 = kDigest;
    want.enabled = NativeNotificationAcceptedState{AUMID("dudorazed"), kRelease, kDigest};
    EXPECT_EQ(Show(controller.Status(ctx_)), Show(want));
  }
}

TEST_F(ControllerTest, NotifierThatCannotDescribeItselfGivesTheHostsUnavailableState) {
  notifier_->report = {{}, base::Error(nativenotifier::kErrUnavailable)};
  for (credentialstore::Host host : {credentialstore::Host::kDudorazed, credentialstore::Host::kCodex}) {
    const std::string name(credentialstore::ToString(host));
    NativeNotificationRuntimeState want = OnlyHost(name);
    want.platform = std::string(buildinfo::PlatformName());
    want.identity = AUMID(name);
    want.identity_available = true;
    EXPECT_EQ(Show(Controller(host).Status(ctx_)), Show(want));
  }
  // Another error with an empty report is shown as it came.
  notifier_->report = {{}, base::Error(nativenotifier::kErrPackageUnavailable)};
  NativeNotificationRuntimeState bare;
  bare.identity_available = true;
  EXPECT_EQ(Show(Controller().Status(ctx_)), Show(bare));
}

TEST_F(ControllerTest, ConfigureAppliesAChangeOnlyToAMatchingSnapshot) {
  using Arrange = std::function<void(ScriptedNotifier&, NativeNotificationConfigureRequest&)>;
  struct Case {
    const char* name;
    Arrange arrange;
    std::string status;
    bool applied;
  };
  auto answer = [](std::string status) {
    return [status](ScriptedNotifier& n, NativeNotificationConfigureRequest&) {
      n.answer = watchdaemon::NativeNotificationConfigureReport{{status, {}}, std::nullopt};
    };
  };
  auto fail = [](base::Error error) {
    return [error](ScriptedNotifier& n, NativeNotificationConfigureRequest&) { n.answer = {{}, error}; };
  };
  const std::vector<Case> cases = {
      {"disabled", answer("disabled"), "native_notifications_disabled", true},
      {"enabled", answer("enabled"), "native_notifications_enabled", true},
      {"updated", answer("updated"), "native_notifications_updated", true},
      {"unknown answer", answer("enabling"), "transport_unknown", true},
      {"no foreground consent", [](auto&, auto& r) { r.foreground_consent = false; }, "package_unavailable", false},
      {"another host", [](auto&, auto& r) { r.host = "codex"; }, "package_unavailable", false},
      {"platform text of the notifier", [](auto&, auto& r) { r.platform = "windows"; }, "identity_unavailable", false},
      {"identity changed", [](auto&, auto& r) { r.identity += "x"; }, "identity_unavailable", false},
      {"identity unavailable", [](auto& n, auto&) { n.report.state.status = "identity_unavailable"; },
       "identity_unavailable", false},
      {"package unavailable", [](auto& n, auto&) { n.report.state.status = "package_unavailable"; },
       "package_unavailable", false},
      {"release changed", [](auto&, auto& r) { r.helper_release = "0.3.2"; }, "package_unavailable", false},
      {"digest changed", [](auto&, auto& r) { r.helper_sha256[0] = 'b'; }, "package_unavailable", false},
      {"previous absent, manifest stored", [](auto&, auto& r) { r.previous.reset(); }, "package_unavailable", false},
      {"previous given, no manifest stored", [](auto& n, auto&) { n.report.state.manifest.reset(); },
       "package_unavailable", false},
      {"previous differs from the manifest", [](auto&, auto& r) { r.previous->helper_release = "0.3.0"; },
       "package_unavailable", false},
      {"both absent",
       [](auto& n, auto& r) {
         n.report.state.manifest.reset();
         r.previous.reset();
       },
       "native_notifications_disabled", true},
      {"permission error", fail(nativenotifier::kErrPermissionUnavailable), "permission_unavailable", true},
      {"identity error", fail(nativenotifier::kErrIdentityUnavailable), "identity_unavailable", true},
      {"package error", fail(nativenotifier::kErrPackageUnavailable), "package_unavailable", true},
      {"wrapped permission error", fail(base::Error(nativenotifier::kErrPermissionUnavailable).Wrap("configure")),
       "permission_unavailable", true},
      {"unavailable error", fail(nativenotifier::kErrUnavailable), "transport_unknown", true},
      {"other error", fail(base::Error::New("pipe broke")), "transport_unknown", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *notifier_ = ScriptedNotifier();
    NativeNotificationConfigureRequest request = MatchingRequest();
    c.arrange(*notifier_, request);
    EXPECT_EQ(Controller().Configure(ctx_, request).status, c.status);
    EXPECT_EQ(notifier_->changes, c.applied ? std::vector<std::string>{"disable"} : std::vector<std::string>{});
  }
}

TEST_F(ControllerTest, TaskBoundNeedsALiveBindingOfThisInstallationAndOrigin) {
  const std::string live = Record(kOrigin, kUser, kInstallation);
  const std::string other_origin = Record("https://other.example.com", kUser, kInstallation);
  const std::string invalidated = Record(kOrigin, kUser, kInstallation, "\"2026-08-14T10:00:00Z\"");
  const std::string other_user = Record(kOrigin, "77777777-7777-4777-8777-777777777777", kInstallation);
  const std::string other_installation = Record(kOrigin, kUser, "88888888-8888-4888-8888-888888888888");
  struct Case {
    const char* name;
    credentialstore::Host host;
    bool logged_in;
    std::optional<std::string> app;  // bindings.json records; none: no file
    std::optional<std::string> legacy;
    bool bound;
  };
  const credentialstore::Host dudorazed = credentialstore::Host::kDudorazed;
  const std::vector<Case> cases = {
      {"live binding", dudorazed, true, live, std::nullopt, true},
      {"live among others", dudorazed, true, other_origin + "," + other_user + "," + live, std::nullopt, true},
      {"another origin", dudorazed, true, other_origin, std::nullopt, false},
      {"invalidated", dudorazed, true, invalidated, std::nullopt, false},
      {"another user", dudorazed, true, other_user, std::nullopt, false},
      {"another installation", dudorazed, true, other_installation, std::nullopt, false},
      {"not logged in", dudorazed, false, live, std::nullopt, false},
      {"no app file, live legacy binding", dudorazed, true, std::nullopt, live, true},
      {"empty app list, live legacy binding", dudorazed, true, "", live, true},
      {"codex ignores the legacy directory", credentialstore::Host::kCodex, true, "", live, false},
      {"app list not empty, legacy ignored", dudorazed, true, invalidated, live, false},
      {"damaged app file, legacy ignored", dudorazed, true, "{", live, false},
      {"damaged legacy file", dudorazed, true, "", "{", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ConsumeError(store_->DeleteInstallation(ctx_));  // a clean slate; nothing may be stored yet
    if (c.logged_in) LogIn();
    support::TempDir dir;
    app_ = dir.Join("app");
    legacy_ = dir.Join("legacy");
    WriteBindings(app_, c.app);
    WriteBindings(legacy_, c.legacy);
    EXPECT_EQ(Controller(c.host).Status(ctx_).task_bound, c.bound);
  }
}

}  // namespace
}  // namespace startup
