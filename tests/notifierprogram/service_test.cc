// The display and configuration service over a scripted desktop: which step refuses a show with
// which code, the tags it remembers, and what enabling and disabling change.
#include "notifierprogram/service.h"

#include <gtest/gtest.h>

#include "nativenotifier/content.h"
#include "nativenotifier/errors.h"
#include "platform/executable.h"
#include "platform/path_policy.h"
#include "platform/fs.h"
#include "support/status.h"

namespace notifierprogram {
namespace {

namespace nn = nativenotifier;

// Runs a Service against ScriptedPlatform, whose answers and recordings live in a plain Desktop
// struct. The fixture owns that struct and each platform refers to it, so a test can change an
// answer while a Service is alive, and what one Service changes is seen by the next. The fixture
// starts from a desktop on which a show succeeds, and tests then spoil one part of it. Two tests
// at the end need no desktop: they check the toast document and the rules for tags, origins and
// helper paths.
const platform::PathPolicy& Paths() { return platform::NativePolicy(); }

// A folder in the system's own path form: the one this test program runs from.
const std::string kHelperDirectory = Paths().Dir(platform::ExecutablePath().value());
// Built from kHelperDirectory, so it must stay below it: objects at namespace scope in one file
// are initialised in the order they are defined.
const std::string kHelperPath = Paths().Join({kHelperDirectory, platform::ExecutableFileName("MorvaneNotifier.exe")});
constexpr char kOrigin[] = "https://morvane.example.com";

// The desktop as a script: what each operation answers, and what was asked of it.
struct Desktop {
  // An empty optional means that there is no shortcut. One that exists but cannot be read is
  // scripted separately through shortcut_readable.
  std::optional<Shortcut> shortcut;
  bool shortcut_readable = true;
  std::string process_aumid;
  // Holds either a setting or an error, so a test can script both a desktop that says no and one
  // that cannot be asked.
  base::Result<NotificationSetting> setting = NotificationSetting::kEnabled;
  bool show_fails = false;
  // The default is a toast found in the history and not failed. An Observation{} stands for one
  // not found, and Observation{false, true} for one that failed.
  base::Result<Observation> observed = Observation{true, false};
  bool clear_fails = false;
  std::vector<Toast> shown;
  // Counts the clears that succeeded; a clear made to fail through clear_fails is not counted.
  int cleared = 0;
};

// Keeps a reference and no copy, so the Desktop must outlive the Service that owns this object.
// Assigning a fresh Desktop to the fixture's member is fine, because the object referred to stays
// the same.
class ScriptedPlatform final : public DesktopPlatform {
 public:
  explicit ScriptedPlatform(Desktop& desktop) : d_(desktop) {}
  base::Status ClearHistory(const base::Context&, const std::string&) override {
    if (d_.clear_fails) return base::Error(nn::kErrUnavailable);
    ++d_.cleared;
    return base::Ok();
  }
  base::Status EnsureShortcut(const base::Context&, const Shortcut& expected) override {
    d_.shortcut = expected;
    return base::Ok();
  }
  base::Result<NotificationSetting> Setting(const base::Context&, const std::string&) override { return d_.setting; }
  // The expectation sits inside the fake, so every show that gets as far as the history also
  // checks that the service waits for kDeliveryConfirmation and no other time.
  base::Result<Observation> ObserveHistory(const base::Context&, const std::string&, const std::string&,
                                           const std::string&, std::chrono::milliseconds timeout) override {
    EXPECT_EQ(timeout, kDeliveryConfirmation);
    return d_.observed;
  }
  // An empty string in the script stands for a process without an id, which is reported as an
  // error and not as an empty id.
  base::Result<std::string> ProcessAUMID(const base::Context&) override {
    if (d_.process_aumid.empty()) return base::Error(nn::kErrUnavailable);
    return d_.process_aumid;
  }
  // There are three answers: an error for an unreadable shortcut, an empty optional for none, and
  // the shortcut itself. Disabling depends on the difference, since it succeeds on none and
  // refuses on unreadable.
  base::Result<std::optional<Shortcut>> ReadShortcut(const base::Context&) override {
    if (!d_.shortcut_readable) return base::Error(nn::kErrUnavailable);
    return d_.shortcut;
  }
  base::Status RemoveShortcut(const base::Context&, const std::string& name) override {
    EXPECT_EQ(name, "Morvane Notifications.lnk");
    d_.shortcut.reset();
    return base::Ok();
  }
  base::Status SetProcessAUMID(const base::Context&, const std::string& aumid) override {
    d_.process_aumid = aumid;
    return base::Ok();
  }
  // The toast is recorded before the scripted failure is returned, so `shown` counts attempts and
  // not successes.
  base::Status ShowToast(const base::Context&, const Toast& toast) override {
    d_.shown.push_back(toast);
    if (d_.show_fails) return base::Error(nn::kErrUnavailable);
    return base::Ok();
  }

 private:
  Desktop& d_;
};

class ServiceTest : public ::testing::Test {
 protected:
  // Sets up a desktop that has already been switched on: the process id is set and the shortcut
  // matches the profile and helper path. A show therefore works without a Configure before it.
  ServiceTest() {
    desktop_.process_aumid = std::string(profile_.windows_aumid);
    desktop_.shortcut = Shortcut{kHelperPath, "", kHelperDirectory, std::string(profile_.windows_aumid),
                                 std::string(profile_.windows_activator_clsid), true, false};
  }

  // A new Service has no remembered tags, which is why tests may reuse the same request id with
  // each Service they make. The desktop behind it is shared and keeps its changes.
  Service Make(const std::string& helper_path = kHelperPath) {
    return Service(profile_, std::make_unique<ScriptedPlatform>(desktop_), helper_path);
  }

  static nn::ShowRequest Request(std::string id = "7c9e6679-7425-40de-944b-e07fc1f90ae7") {
    nn::ShowRequest request;
    request.request_id = std::move(id);
    request.template_name = std::string(nn::kTemplateTeamInvite);
    request.target = std::string(kOrigin) + "/notifications";
    return request;
  }

  // Consent is given by default because switching on without it is refused; the test for that
  // clears the field itself.
  static nn::ConfigureRequest Configure(bool enabled) {
    nn::ConfigureRequest request;
    request.request_id = "0d5f1c4e-8b7a-4c3e-9f21-6a5b4c3d2e1f";
    request.enabled = enabled;
    request.foreground_consent = true;
    return request;
  }

  nn::Profile profile_ = nn::ProfileForHost("dudorazed").value();
  Desktop desktop_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ServiceTest, ADeliveredNotificationCarriesTheTemplateTextTagAndGroup) {
  Service service = Make();
  nn::ShowOutcome outcome = service.Show(ctx_, Request());
  ASSERT_FALSE(outcome.error.has_value()) << outcome.result.error;
  EXPECT_TRUE(outcome.result.displayed);
  EXPECT_EQ(outcome.result.proof, nn::kProofPlatformHistory);
  ASSERT_EQ(desktop_.shown.size(), 1u);
  const Toast& toast = desktop_.shown[0];
  EXPECT_EQ(toast.tag, RequestTag(Request().request_id));
  EXPECT_EQ(toast.group, "morvane");
  EXPECT_EQ(toast.aumid, profile_.windows_aumid);
  auto text = nn::LocalContent(nn::kTemplateTeamInvite, std::nullopt).value();
  // The document is built again with the same function, so this checks which target and texts go
  // in. The escaping has its own test in ToastDocumentTest.
  EXPECT_EQ(toast.xml, BuildToastXML(Request().target, text.title, text.body).value());
}

// Each refusal names the first step that failed, and only a step that reached the tag records it.
TEST_F(ServiceTest, EveryRefusalNamesItsStep) {
  struct Case {
    std::string name;
    // May change the desktop, the request and the helper path, in that order of parameters; a case
    // touches just what it needs to break.
    std::function<void(Desktop&, nn::ShowRequest&, std::string&)> arrange;
    std::string_view code;
    bool shown;
  };
  // The last four cases fail at or after ShowToast, so one toast is recorded for each. The ones
  // before them stop earlier and must leave `shown` empty.
  const std::vector<Case> cases = {
      {"malformed request", [](Desktop&, nn::ShowRequest& r, std::string&) { r.request_id = "x"; },
       nn::kCodeInvalidRequest, false},
      {"target without a path", [](Desktop&, nn::ShowRequest& r, std::string&) { r.target = kOrigin; },
       nn::kCodeInvalidTarget, false},
      {"executable in the root", [](Desktop&, nn::ShowRequest&, std::string& p) {
         // Keeps the file name and drops the folders, so a path such as /opt/app/x becomes /x. An
         // executable directly in the root has no folder of its own that the service would accept.
         p = Paths().Join({Paths().VolumeRoot(kHelperPath), Paths().Base(kHelperPath)});
       },
       nn::kCodeIdentityUnavailable, false},
      {"process id unset", [](Desktop& d, nn::ShowRequest&, std::string&) { d.process_aumid.clear(); },
       nn::kCodeIdentityUnavailable, false},
      {"shortcut missing", [](Desktop& d, nn::ShowRequest&, std::string&) { d.shortcut.reset(); },
       nn::kCodeIdentityUnavailable, false},
      {"shortcut with arguments", [](Desktop& d, nn::ShowRequest&, std::string&) { d.shortcut->arguments = "-x"; },
       nn::kCodeIdentityUnavailable, false},
      {"setting disabled",
       [](Desktop& d, nn::ShowRequest&, std::string&) { d.setting = NotificationSetting::kDisabled; },
       nn::kCodePermissionUnavailable, false},
      {"setting unreadable",
       [](Desktop& d, nn::ShowRequest&, std::string&) { d.setting = base::Error(nn::kErrUnavailable); },
       nn::kCodePermissionUnavailable, false},
      {"aggregate without count",
       [](Desktop&, nn::ShowRequest& r, std::string&) { r.template_name = std::string(nn::kTemplateAggregate); },
       nn::kCodeInvalidRequest, false},
      {"desktop refuses", [](Desktop& d, nn::ShowRequest&, std::string&) { d.show_fails = true; },
       nn::kCodePlatformRejected, true},
      {"not in the history", [](Desktop& d, nn::ShowRequest&, std::string&) { d.observed = Observation{}; },
       nn::kCodeDeliveryUnconfirmed, true},
      {"failed", [](Desktop& d, nn::ShowRequest&, std::string&) { d.observed = Observation{false, true}; },
       nn::kCodeDeliveryUnconfirmed, true},
      {"observation error",
       [](Desktop& d, nn::ShowRequest&, std::string&) { d.observed = base::Error(nn::kErrUnavailable); },
       nn::kCodeDeliveryUnconfirmed, true},
  };
  for (const Case& c : cases) {
    // Wipes what the previous case arranged and restores the working desktop, so each case fails
    // for its own reason alone.
    desktop_ = Desktop{};
    desktop_.process_aumid = std::string(profile_.windows_aumid);
    desktop_.shortcut = Shortcut{kHelperPath, "", kHelperDirectory, std::string(profile_.windows_aumid),
                                 std::string(profile_.windows_activator_clsid), true, false};
    nn::ShowRequest request = Request();
    std::string path = kHelperPath;
    c.arrange(desktop_, request, path);
    // The Service is made after `arrange` because the helper path is handed over at construction;
    // a later change of `path` would have no effect.
    Service service = Make(path);
    nn::ShowOutcome outcome = service.Show(ctx_, request);
    EXPECT_TRUE(outcome.error.has_value()) << c.name;
    EXPECT_FALSE(outcome.result.displayed) << c.name;
    EXPECT_EQ(outcome.result.error, c.code) << c.name;
    // The result names the request it belongs to even when that id is the malformed "x".
    EXPECT_EQ(outcome.result.request_id, request.request_id) << c.name;
    EXPECT_EQ(desktop_.shown.size(), c.shown ? 1u : 0u) << c.name;
  }
}

TEST_F(ServiceTest, ATagIsShownOnceEvenAfterAFailure) {
  desktop_.show_fails = true;
  Service service = Make();
  // The desktop refuses this toast, but the request has passed the earlier steps by then, so its
  // tag is already remembered.
  EXPECT_EQ(service.Show(ctx_, Request()).result.error, nn::kCodePlatformRejected);
  desktop_.show_fails = false;
  // The desktop would now accept the toast, yet the same id is refused as an invalid request. The
  // single entry in `shown` is the failed first attempt; nothing was added by this one.
  EXPECT_EQ(service.Show(ctx_, Request()).result.error, nn::kCodeInvalidRequest);
  EXPECT_EQ(desktop_.shown.size(), 1u);
  EXPECT_FALSE(service.Show(ctx_, Request("9b2f6c1e-1c1a-4c6e-9a55-0f4f7a2d7c11")).error.has_value());
}

TEST_F(ServiceTest, EnablingSetsTheIdentityAndTheShortcut) {
  // Starts from a desktop that was never switched on, so the id and the shortcut found afterwards
  // must have come from Configure.
  desktop_.shortcut.reset();
  desktop_.process_aumid.clear();
  Service service = Make();
  ASSERT_OK(service.Configure(ctx_, Configure(true)));
  EXPECT_EQ(desktop_.process_aumid, profile_.windows_aumid);
  ASSERT_TRUE(desktop_.shortcut.has_value());
  EXPECT_EQ(desktop_.shortcut->target, kHelperPath);
  EXPECT_EQ(desktop_.shortcut->working_dir, kHelperDirectory);
  // Switching on again over an existing shortcut must succeed too, so a repeated request does no
  // harm.
  ASSERT_OK(service.Configure(ctx_, Configure(true)));
  nn::ConfigureRequest unconsented = Configure(true);
  unconsented.foreground_consent = false;
  EXPECT_FALSE(service.Configure(ctx_, unconsented).ok());
}

// A switch-on checks the desktop's setting as every show does: a desktop that would refuse every
// notification (no notification service on the bus, or notifications kept off) refuses it too,
// with the cause the notifier's exit tells, and leaves no shortcut it made for it; one that was
// there before stays.
TEST_F(ServiceTest, EnablingChecksTheSettingAsAShowWould) {
  // Copied before the loop because each row overwrites desktop_.shortcut; the last row puts this
  // copy back as the shortcut that was there before.
  const std::optional<Shortcut> own = desktop_.shortcut;
  struct Row {
    const char* name;
    base::Result<NotificationSetting> setting;
    bool shortcut_before;
    bool enabled;
  };
  const Row rows[] = {
      {"enabled", NotificationSetting::kEnabled, false, true},
      {"disabled", NotificationSetting::kDisabled, false, false},
      {"unknown", NotificationSetting::kUnknown, false, false},
      {"no notification service", base::Error(nn::kErrUnavailable), false, false},
      {"no notification service, the shortcut made before", base::Error(nn::kErrUnavailable), true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    desktop_.setting = row.setting;
    desktop_.shortcut = row.shortcut_before ? own : std::nullopt;
    Service service = Make();
    base::Status configured = service.Configure(ctx_, Configure(true));
    EXPECT_EQ(configured.ok(), row.enabled);
    // A shortcut remains if the switch-on worked or if one was there at the start. For "disabled"
    // that is false || false, so the one made on the way must be gone again; for the last row it
    // is false || true, so it stays.
    EXPECT_EQ(desktop_.shortcut.has_value(), row.enabled || row.shortcut_before);
    if (!configured.ok()) {
      // One error has to match both kinds: the refused permission that tells the cause, and the
      // general kErrUnavailable for callers that test for that.
      EXPECT_TRUE(configured.error().Is(nn::kErrPermissionUnavailable)) << configured.error().message();
      EXPECT_TRUE(configured.error().Is(nn::kErrUnavailable));
    }
  }
  // Switching off asks nothing of the setting.
  desktop_.setting = base::Error(nn::kErrUnavailable);
  EXPECT_OK(Make().Configure(ctx_, Configure(false)));
}

TEST_F(ServiceTest, DisablingClearsAndRemovesOnlyTheNotifiersOwnShortcut) {
  Service service = Make();
  ASSERT_OK(service.Configure(ctx_, Configure(false)));
  EXPECT_EQ(desktop_.cleared, 1);
  EXPECT_FALSE(desktop_.shortcut.has_value());
  // Already gone: still a done disable, so the state can be cleared.
  ASSERT_OK(service.Configure(ctx_, Configure(false)));
  // The history is cleared a second time even though no shortcut was left to remove.
  EXPECT_EQ(desktop_.cleared, 2);
  // Somebody else's shortcut under the name, or one that cannot be read: nothing changes.
  desktop_.shortcut = Shortcut{"/usr/bin/other", "", "/usr/bin", "Other.App", "{00000000-0000-0000-0000-000000000001}",
                               true, false};
  EXPECT_FALSE(service.Configure(ctx_, Configure(false)).ok());
  EXPECT_TRUE(desktop_.shortcut.has_value());
  desktop_.shortcut_readable = false;
  EXPECT_FALSE(service.Configure(ctx_, Configure(false)).ok());
  // Still 2: both refusals came before the history was touched, so a shortcut that is not the
  // notifier's own, or cannot be read, stops the whole switch-off and not just the removal.
  EXPECT_EQ(desktop_.cleared, 2);
}

TEST(ToastDocumentTest, EscapesEveryTextTheSameWay) {
  // Covers markup characters, quotes, control characters and a byte that is not valid UTF-8. The &
  // becomes &amp;, the tab becomes &#x9;, and \xff is replaced by U+FFFD, whose UTF-8 form is EF
  // BF BD.
  auto xml = BuildToastXML("https://a.example/x?a=1&b='2'", "T<i>tle\t", "Body \"q\"\r\n\xff");
  ASSERT_OK(xml);
  EXPECT_EQ(*xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<toast activationType=\"protocol\" launch=\"https://a.example/x?a=1&amp;b=&#39;2&#39;\">"
            "<visual><binding template=\"ToastGeneric\"><text>T&lt;i&gt;tle&#x9;</text>"
            "<text>Body &#34;q&#34;&#xD;&#xA;\xEF\xBF\xBD</text></binding></visual></toast>");
  // The explicit length of 3 keeps the zero byte in the title; without it the string would end
  // after "a". XML 1.0 cannot carry that character even escaped, so the document is refused
  // instead of altered.
  EXPECT_TRUE(BuildToastXML("https://a.example/", std::string("a\0b", 3), "b").error().Is(nn::kErrInvalidMessage));
  EXPECT_TRUE(BuildToastXML("https://a.example/", "a", "").error().Is(nn::kErrInvalidMessage));
}

TEST(ServiceRulesTest, TagsOriginsAndHelperPaths) {
  // The tag is the first 16 hex digits of the SHA-256 of the id, shown here on the well-known
  // digest of "abc".
  EXPECT_EQ(RequestTag("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(TargetOrigin("https://a.example/n").value(), "https://a.example");
  // The origin needs a path after the host, if only a slash, and the https scheme; this target
  // lacks the first and the next one the second.
  EXPECT_TRUE(TargetOrigin("https://a.example").error().Is(nn::kErrInvalidTarget));
  EXPECT_TRUE(TargetOrigin("http://a.example/").error().Is(nn::kErrInvalidTarget));
  EXPECT_EQ(HelperPathDirectory(kHelperPath), kHelperDirectory);
  const std::string root = Paths().VolumeRoot(kHelperDirectory);
  const std::string sep(1, Paths().Separator());
  // The first five are, in order: directly in the root, relative, with a ".." part, with a doubled
  // separator, and ending in a separator. Each must give no directory at all, not a cleaned-up
  // one.
  for (const std::string& bad : {root + "MorvaneNotifier", std::string("opt") + sep + "MorvaneNotifier",
                                 root + "opt" + sep + ".." + sep + "MorvaneNotifier", root + "opt" + sep + sep + "M",
                                 root + "opt" + sep + "M" + sep,
                                 // a share and the system's own namespace
                                 std::string(R"(\\server\share\dir\MorvaneNotifier.exe)"),
                                 std::string(R"(\\?\C:\dir\MorvaneNotifier.exe)"),
                                 std::string(R"(\\?\UNC\server\share\MorvaneNotifier.exe)")}) {
    EXPECT_FALSE(HelperPathDirectory(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace notifierprogram
