// The notifier client against the scripted notifier: a real process started from the checked
// file, a real pipe and the shared protocol code on both ends.
#include "nativenotifier/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "nativenotifier/errors.h"
#include "nativenotifier/notifier_fixture.h"
#include "nativenotifier/protocol.h"
#include "platform/fs.h"
#include "platform/named_pipe.h"
#include "platform/path_policy.h"
#include "platform/executable.h"
#include "platform/special_files.h"
#include "support/others_access.h"
#include "support/temp_dir.h"
#include "support/wine.h"
#include "uuid/uuid.h"

namespace nativenotifier {
namespace {

using testing::NotifierFixture;

// Runs the notifier client against a scripted notifier process. A test writes the script that the
// process follows and, where notifications should count as on, the enabled state file; both have
// to be in place before the call they are meant for. It then builds a client from the fixture's
// config and checks the outcome, the frames that reached the process and often the number of
// starts, because many refusals must come before a process exists. Each request gets a new ID, so
// an outcome can be matched to its own call.
ShowRequest TeamInvite() {
  ShowRequest request;
  request.request_id = uuid::NewV4().value().String();
  request.template_name = "team_invite";
  request.target = std::string(testing::kTestAppOrigin) + "/notifications";
  return request;
}

// The directory and the fixture built on it can be replaced together during a test, while the
// runtime directory for the pipes stays the same until the test ends.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }
  void TearDown() override { Drop(); }

  // A new directory and fixture, for each case of a table.
  void Fresh() {
    // Without this, assigning dir_ would delete the old directory while the old fixture still
    // stood on it.
    Drop();
    dir_ = std::make_unique<support::TempDir>();
    fixture_ = std::make_unique<NotifierFixture>(dir_->path());
  }

  void Drop() {
    fixture_.reset();
    dir_.reset();
  }

  WindowsClient Client(ClientTimeouts timeouts = NotifierFixture::Timeouts()) const {
    auto client = NewWindowsClient(fixture_->Config(), timeouts);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return one.
    EXPECT_TRUE(client.ok());
    return std::move(client).value();
  }

  // The pipe this notifier would create.
  std::string PipeName() const {
    // Has to arrive at the name the client uses, from the profile and the boot ID without its
    // hyphens; otherwise the tests that create this pipe themselves would be looking at one that
    // nobody uses.
    std::string hex = fixture_->boot_id;
    std::erase(hex, '-');
    return PipeNameForProfile(fixture_->profile, hex).value();
  }

  base::Context ctx_ = base::Context::Background();
  // A notifier the client ends leaves its pipe's lock file behind.
  support::TempDir runtime_dir_;
  // Takes its path from runtime_dir_ and so has to be declared after it, as members are built in
  // this order.
  support::ScopedRuntimeDirectory runtime_{runtime_dir_.path()};
  std::unique_ptr<support::TempDir> dir_;
  std::unique_ptr<NotifierFixture> fixture_;
};

TEST_F(ClientTest, ShowsThroughTheNotifierAndReturnsItsProof) {
  fixture_->WriteScript();
  // Show refuses with a permission code unless a matching record says notifications are on, so the
  // script alone isn't enough.
  fixture_->WriteEnabledState();
  ShowRequest request = TeamInvite();
  ShowOutcome outcome = Client().Show(ctx_, request);
  ASSERT_FALSE(outcome.error.has_value()) << outcome.error->message();
  EXPECT_TRUE(outcome.result.displayed);
  EXPECT_EQ(outcome.result.proof, kProofPlatformHistory);
  EXPECT_EQ(outcome.result.request_id, request.request_id);

  // The notifier saw exactly one hello naming what the client expects, then the request.
  std::vector<std::string> frames = fixture_->Frames();
  ASSERT_EQ(frames.size(), 2u);
  // std::get throws when a frame decodes to another message type, so this checks the order of
  // hello and request as well.
  auto hello = std::get<Hello>(DecodeMessage(frames[0]).value());
  EXPECT_EQ(hello.helper_sha256, fixture_->sha256);
  EXPECT_EQ(hello.helper_release, fixture_->release);
  EXPECT_EQ(hello.app_origin, testing::kTestAppOrigin);
  EXPECT_EQ(std::get<ShowRequest>(DecodeMessage(frames[1]).value()), request);
}

// A result that is not a proven display comes back with ErrUnavailable, the notifier's own
// answer unchanged.
TEST_F(ClientTest, AnUnprovenResultIsTheNotifiersAnswerWithAnError) {
  struct Case {
    std::string_view script;
    bool displayed;
    std::string_view proof;
    std::string_view error;
  };
  // The first row was displayed, but platform-action isn't the proof that counts as a proven
  // display, so it is an error all the same. The second wasn't displayed and brings its own code.
  for (const Case& c : {Case{R"({"displayed":true,"proof":"platform-action"})", true, kProofPlatformAction, ""},
                        Case{R"({"displayed":false,"error":"delivery_unconfirmed"})", false, "", kCodeDeliveryUnconfirmed}}) {
    fixture_->WriteScript(R"("shows":[)" + std::string(c.script) + "]");
    fixture_->WriteEnabledState();
    ShowRequest request = TeamInvite();
    ShowOutcome outcome = Client().Show(ctx_, request);
    ASSERT_TRUE(outcome.error.has_value()) << c.script;
    EXPECT_TRUE(outcome.error->Is(kErrUnavailable));
    EXPECT_EQ(outcome.result.request_id, request.request_id);
    EXPECT_EQ(outcome.result.displayed, c.displayed);
    EXPECT_EQ(outcome.result.proof, c.proof);
    EXPECT_EQ(outcome.result.error, c.error);
  }
}

// Each failure of a show, its code, and whether a notifier was started at all.
TEST_F(ClientTest, ShowFailureTable) {
  struct Case {
    const char* name;
    // Runs after the default script and the enabled state are written, so a row changes only what
    // it breaks: the files, what the client expects or how long it waits.
    std::function<void(NotifierFixture&, WindowsClientConfig&, ClientTimeouts&)> arrange;
    std::string_view code;
    bool starts;  // whether a notifier is started at all (it may be ended before it logs its start)
  };
  const auto config_digest = [](NotifierFixture&, WindowsClientConfig& c, ClientTimeouts&) {
    c.helper_sha256 = std::string(64, 'b');
  };
  // The rows follow the course of a show. Digest, state file and daemon.json can refuse it before
  // a process starts. Then the pipe has to appear, the notifier has to name the expected identity
  // and release, and last the show has to be answered. A record of an older release counts as no
  // permission, just like a missing one.
  const std::vector<Case> cases = {
      {"wrong digest", config_digest, kCodeIdentityUnavailable, false},
      {"no state file", [](NotifierFixture& f, auto&, auto&) { (void)platform::Remove(f.app_directory + "/native-notifier/state.json"); },
       kCodePermissionUnavailable, false},
      {"state file of an older release",
       [](NotifierFixture& f, auto&, auto&) { f.WriteEnabledState("0.9.0-test", f.sha256); }, kCodePermissionUnavailable, false},
      {"no daemon.json", [](NotifierFixture& f, auto&, auto&) { (void)platform::Remove(f.app_directory + "/daemon.json"); },
       kCodeIdentityUnavailable, false},
      {"never creates its pipe",
       [](NotifierFixture& f, auto&, ClientTimeouts& t) {
         f.WriteScript(R"("mode":"no_pipe")");
         // The pipe never appears, so the client waits out this whole limit; 300 ms keeps the row
         // short.
         t.pipe_open = std::chrono::milliseconds(300);
       },
       kCodeIdentityUnavailable, true},
      {"exits at once", [](NotifierFixture& f, auto&, auto&) { f.WriteScript(R"("mode":"exit")"); },
       kCodeIdentityUnavailable, true},
      {"answers for another identity",
       [](NotifierFixture& f, auto&, auto&) { f.WriteScript(R"("identity":"Morvane.Codex.Notifier")"); },
       kCodeVersionMismatch, true},
      {"claims another release", [](NotifierFixture& f, auto&, auto&) { f.WriteScript(R"("release":"1.0.1-test")"); },
       kCodeVersionMismatch, true},
      {"never answers the show",
       [](NotifierFixture& f, auto&, ClientTimeouts& t) {
         f.WriteScript(R"("mode":"silent")");
         // The handshake succeeds here and only the answer to the show is missing, so this limit
         // runs out and the code is a timeout, not an identity failure.
         t.show = std::chrono::milliseconds(300);
       },
       kCodeTimeout, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows remove and overwrite files, and the check for zero starts needs a fixture that no
    // earlier row has used.
    Fresh();
    fixture_->WriteScript();
    fixture_->WriteEnabledState();
    WindowsClientConfig config = fixture_->Config();
    ClientTimeouts timeouts = NotifierFixture::Timeouts();
    c.arrange(*fixture_, config, timeouts);
    auto client = NewWindowsClient(config, timeouts);
    ASSERT_TRUE(client.ok());
    ShowRequest request = TeamInvite();
    ShowOutcome outcome = client->Show(ctx_, request);
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_TRUE(outcome.error->Is(kErrUnavailable));
    EXPECT_EQ(outcome.result.error, c.code);
    // Compares the whole result, so a stray proof or display flag would show too.
    EXPECT_EQ(outcome.result, NotDisplayed(request.request_id, c.code));
    if (!c.starts) {
      EXPECT_EQ(fixture_->Starts(), 0);
    }
  }
}

// Every started notifier has ended when Show returns, also one that never answered: the pipe
// of its boot is free again at once.
TEST_F(ClientTest, AHungNotifierIsEndedBeforeShowReturns) {
  fixture_->WriteScript(R"("mode":"silent")");
  fixture_->WriteEnabledState();
  ClientTimeouts timeouts = NotifierFixture::Timeouts();
  timeouts.show = std::chrono::milliseconds(200);
  EXPECT_EQ(Client(timeouts).Show(ctx_, TeamInvite()).result.error, kCodeTimeout);
  // Tried once and without waiting, so a notifier that still held the name would make this fail.
  EXPECT_TRUE(platform::PipeServer::Create(PipeName()).ok());
}

TEST_F(ClientTest, ACancelledCallEndsTheNotifier) {
  fixture_->WriteScript(R"("mode":"silent")");
  fixture_->WriteEnabledState();
  base::Context ctx = ctx_.WithCancel();
  std::thread canceller([&] {
    // Cancels once the notifier has the request (it logs it before it stalls).
    while (fixture_->Frames().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ctx.Cancel();
  });
  ShowOutcome outcome = Client().Show(ctx, TeamInvite());
  // Joined before any check, since destroying a thread that is still joinable ends the whole test
  // program.
  canceller.join();
  // A cancelled call gives the same code as one that ran out of time.
  EXPECT_EQ(outcome.result.error, kCodeTimeout);
  EXPECT_TRUE(platform::PipeServer::Create(PipeName()).ok());
}

// Someone else serving the notifier's pipe name is refused before anything is written to it.
TEST_F(ClientTest, ASquatterOnThePipeIsRefused) {
  // The started notifier must leave the pipe alone, because the test holds the name itself.
  fixture_->WriteScript(R"("mode":"no_pipe")");
  fixture_->WriteEnabledState();
  // Created before Show, so the client finds a pipe that is served by the test process and not by
  // the notifier it started.
  auto squatter = platform::PipeServer::Create(PipeName());
  ASSERT_TRUE(squatter.ok());
  std::string received;
  std::thread serve([&] {
    auto pipe = squatter->Accept();
    if (!pipe.ok()) return;
    char buffer[64];
    auto n = pipe->Read(buffer);
    // A read that fails or brings no bytes leaves `received` empty, which is what the test wants
    // to see after the client hangs up.
    if (n.ok()) received.assign(buffer, *n);
  });
  ShowOutcome outcome = Client().Show(ctx_, TeamInvite());
  // Once joined, the thread no longer writes `received`, so it can be read without a race.
  serve.join();
  EXPECT_EQ(outcome.result.error, kCodeIdentityUnavailable);
  EXPECT_EQ(received, "");
}

TEST_F(ClientTest, ConfigureWritesAndRemovesTheStateThroughTheNotifier) {
  fixture_->WriteScript();
  // One client is used throughout, so its answers have to follow each change and can't stay as
  // they were when it was built.
  WindowsClient client = Client();
  EXPECT_EQ(client.RuntimeState(ctx_).state.status, kStatusDisabled);
  EXPECT_FALSE(client.Enabled());
  ASSERT_TRUE(client.Configure(ctx_, true).ok());
  EXPECT_TRUE(client.Enabled());
  RuntimeReport enabled = client.RuntimeState(ctx_);
  EXPECT_EQ(enabled.state.status, kStatusEnabled);
  ASSERT_TRUE(enabled.state.manifest.has_value());
  EXPECT_EQ(enabled.state.manifest->helper_sha256, fixture_->sha256);

  std::vector<std::string> frames = fixture_->Frames();
  // Only a hello and a request, although the state was asked for several times: reading it sends
  // the notifier nothing. The frames are taken before the second Configure, which would send its
  // own.
  ASSERT_EQ(frames.size(), 2u);
  auto request = std::get<ConfigureRequest>(DecodeMessage(frames[1]).value());
  EXPECT_TRUE(request.enabled);
  EXPECT_TRUE(request.foreground_consent);

  ASSERT_TRUE(client.Configure(ctx_, false).ok());
  EXPECT_EQ(client.RuntimeState(ctx_).state.status, kStatusDisabled);
}

// Every failure is kErrUnavailable, naming the step that failed for the person who asked.
TEST_F(ClientTest, ConfigureFailures) {
  auto failed_at = [](const base::Status& status, ConfigureStep step) {
    return !status.ok() && status.error().Is(kErrUnavailable) && FailedConfigureStep(status.error()) == step;
  };
  // A notifier that succeeds but leaves the state file as it was has not done the change.
  fixture_->WriteScript(R"("configure":"ignore")");
  EXPECT_TRUE(failed_at(Client().Configure(ctx_, true), ConfigureStep::kStateFile));
  fixture_->WriteEnabledState();
  EXPECT_TRUE(failed_at(Client().Configure(ctx_, false), ConfigureStep::kStateFile));

  fixture_->WriteScript(R"("configure":"fail")");
  EXPECT_TRUE(failed_at(Client().Configure(ctx_, false), ConfigureStep::kNotifierFailed));

  // A switch-on the desktop would not show: said as such, and as the permission it lacks.
  fixture_->WriteScript(R"("configure":"not_shown")");
  base::Status not_shown = Client().Configure(ctx_, true);
  EXPECT_TRUE(failed_at(not_shown, ConfigureStep::kNotificationService));
  // The same error also matches kErrUnavailable, so a caller can test for the general cause or the
  // more exact one.
  EXPECT_TRUE(not_shown.error().Is(kErrPermissionUnavailable));

  // Turning on over a newer, a foreign or a same-release-other-digest record starts nothing.
  int starts = fixture_->Starts();
  for (auto [release, digest] : {std::pair<std::string, std::string>{"2.0.0-test", fixture_->sha256},
                                 {"codex:1.0.0:" + std::string(40, 'c'), fixture_->sha256},
                                 {fixture_->release, std::string(64, 'e')}}) {
    // Each turn overwrites the record. The last one, the right release with another digest, is
    // still in place for the checks that follow.
    fixture_->WriteEnabledState(release, digest);
    EXPECT_TRUE(failed_at(Client().Configure(ctx_, true), ConfigureStep::kReplacement)) << release;
  }

  // A notifier of another digest than the build expects is the package being unavailable.
  WindowsClientConfig other_digest = fixture_->Config();
  other_digest.helper_sha256 = std::string(64, 'd');
  base::Status refused = NewWindowsClient(other_digest).value().Configure(ctx_, true);
  // The record left by the loop would fail as kReplacement, so this also shows that the notifier's
  // digest is checked before the record.
  EXPECT_TRUE(failed_at(refused, ConfigureStep::kNotifierDigest));
  EXPECT_TRUE(refused.error().Is(kErrPackageUnavailable));

  // No notifier where the build put it.
  WindowsClientConfig missing = fixture_->Config();
  const platform::PathPolicy& paths = platform::NativePolicy();
  // Adds a folder that doesn't exist and keeps the file name, dir/x becoming dir/gone/x, because a
  // notifier with a different name is refused for its identity instead, as RuntimeStateTable
  // shows.
  missing.helper_path = paths.Join({paths.Dir(missing.helper_path), "gone", paths.Base(missing.helper_path)});
  EXPECT_TRUE(failed_at(NewWindowsClient(missing).value().Configure(ctx_, true), ConfigureStep::kNotifierFile));
  EXPECT_EQ(fixture_->Starts(), starts);
}

// Why notifications recorded as on are off for the notifier beside the program: the step a
// switch-on would fail at; nothing while none is recorded or they are on.
TEST_F(ClientTest, WhyNotificationsRecordedAsOnAreOff) {
  EXPECT_EQ(Client().WentOff(), std::nullopt);
  fixture_->WriteEnabledState();
  EXPECT_EQ(Client().WentOff(), std::nullopt);

  WindowsClientConfig other_digest = fixture_->Config();
  other_digest.helper_sha256 = std::string(64, 'd');
  EXPECT_EQ(NewWindowsClient(other_digest).value().WentOff(), ConfigureStep::kNotifierDigest);
  WindowsClientConfig missing = fixture_->Config();
  const platform::PathPolicy& paths = platform::NativePolicy();
  missing.helper_path = paths.Join({paths.Dir(missing.helper_path), "gone", paths.Base(missing.helper_path)});
  EXPECT_EQ(NewWindowsClient(missing).value().WentOff(), ConfigureStep::kNotifierFile);

  // The client's config matches the notifier again and the record is what differs: same release,
  // other digest, which Configure refuses at the same step.
  fixture_->WriteEnabledState(fixture_->release, std::string(64, 'e'));
  EXPECT_EQ(Client().WentOff(), ConfigureStep::kReplacement);
  EXPECT_EQ(fixture_->Starts(), 0);

  // The notifier itself is fine, in a folder others may now write into: the folder is the step,
  // for a switch-on as for notifications that were on.
  fixture_->WriteEnabledState();
  ASSERT_TRUE(support::LetOthersChange(paths.Dir(fixture_->Config().helper_path)));
  EXPECT_EQ(Client().WentOff(), ConfigureStep::kNotifierFolder);
  base::Status refused = Client().Configure(ctx_, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(FailedConfigureStep(refused.error()), ConfigureStep::kNotifierFolder);
  EXPECT_EQ(fixture_->Starts(), 0);
}

TEST_F(ClientTest, RuntimeStateTable) {
  struct Case {
    const char* name;
    std::function<void(NotifierFixture&, WindowsClientConfig&)> arrange;
    std::string_view status;
    // A pointer, so that null can mark a state that is reported without an error.
    const base::Sentinel* error;
  };
  // Disabled and update required are plain states and carry no error. A notifier that is missing
  // or has another digest makes the package unavailable, while a wrong file name or the other
  // host's record makes the identity unavailable.
  const std::vector<Case> cases = {
      {"no state file", [](auto&, auto&) {}, kStatusDisabled, nullptr},
      {"enabled", [](NotifierFixture& f, auto&) { f.WriteEnabledState(); }, kStatusEnabled, nullptr},
      {"older release recorded", [](NotifierFixture& f, auto&) { f.WriteEnabledState("0.9.0-test", std::string(64, 'a')); },
       kStatusUpdateRequired, nullptr},
      {"notifier missing",
       [](NotifierFixture& f, auto&) { ASSERT_TRUE(platform::Remove(f.helper_path).ok()); }, kStatusPackageUnavailable,
       &kErrPackageUnavailable},
      {"another digest expected", [](auto&, WindowsClientConfig& c) { c.helper_sha256 = std::string(64, 'b'); },
       kStatusPackageUnavailable, &kErrPackageUnavailable},
      {"differently named notifier",
       [](auto&, WindowsClientConfig& c) { c.helper_path = platform::NativePolicy().Dir(c.helper_path) + "/Notifier"; },
       kStatusIdentityUnavailable, &kErrIdentityUnavailable},
      {"state of the other host",
       [](NotifierFixture& f, auto&) {
         // Release and digest are right on purpose: only platform_identity names the other host,
         // so the row is refused for that alone.
         State state;
         state.platform_identity = "Morvane.Codex.Notifier";
         state.helper_release = f.release;
         state.helper_sha256 = f.sha256;
         testing::WriteTestFile(f.app_directory + "/native-notifier/state.json", EncodeState(state));
       },
       kStatusIdentityUnavailable, &kErrIdentityUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    ASSERT_TRUE(platform::EnsureDirectory(fixture_->app_directory + "/native-notifier", 0700).ok());
    WindowsClientConfig config = fixture_->Config();
    c.arrange(*fixture_, config);
    RuntimeReport report = NewWindowsClient(config).value().RuntimeState(ctx_);
    EXPECT_EQ(report.state.status, c.status);
    // Host and identity are the same in each row, even when the record names the other host: they
    // describe the client's own profile, not the file's content.
    EXPECT_EQ(report.state.host, "dudorazed");
    EXPECT_EQ(report.state.identity, "Morvane.Desktop.Notifier");
    EXPECT_EQ(report.error.has_value(), c.error != nullptr);
    if (c.error != nullptr && report.error.has_value()) {
      EXPECT_TRUE(report.error->Is(*c.error));
    }
  }
}

TEST_F(ClientTest, ALinkedStateDirectoryMakesThePackageUnavailable) {
  SKIP_UNDER_WINE("make a symbolic link");
  fixture_->WriteEnabledState();
  const platform::PathPolicy& paths = platform::NativePolicy();
  const std::string state_dir = paths.Join({fixture_->app_directory, "native-notifier"});
  const std::string real = paths.Join({fixture_->app_directory, "real"});
  // The name has to be free before the link can take it. The link then leads to the same valid
  // record, so the refusal comes from the link and not from the content.
  ASSERT_TRUE(platform::Rename(state_dir, real).ok());
  ASSERT_TRUE(platform::CreateSymlink(real, state_dir).ok());
  RuntimeReport report = NewWindowsClient(fixture_->Config()).value().RuntimeState(ctx_);
  EXPECT_EQ(report.state.status, kStatusPackageUnavailable);
  ASSERT_TRUE(report.error.has_value());
  EXPECT_TRUE(report.error->Is(kErrPackageUnavailable));
}

// No notifier runs here and nothing exists at helper_path: making a client judges the config's
// values and doesn't need the files.
TEST(ClientConfig, RefusesWhatCannotWork) {
  support::TempDir root;
  WindowsClientConfig good;
  good.app_directory = root.Join("app");
  good.app_origin = std::string(testing::kTestAppOrigin);
  good.daemon_release = good.helper_release = "1.0.0-a";
  good.helper_sha256 = std::string(64, 'a');
  good.helper_path = root.Join("bin/MorvaneNotifier");
  // An all-empty profile means DudoRazed's.
  EXPECT_EQ(NewWindowsClient(good).value().config().profile.host, "dudorazed");
  // Both paths must be absolute, the origin must be https without a trailing slash, and the digest
  // must be in lower case. The release has to suit the profile, so a codex: release is refused for
  // DudoRazed and a plain one for Codex.
  std::vector<std::function<void(WindowsClientConfig&)>> bad = {
      [](auto& c) { c.app_directory = "app"; },
      [](auto& c) { c.helper_path = "bin/MorvaneNotifier"; },
      [](auto& c) { c.app_origin = "https://morvane.example.com/"; },
      [](auto& c) { c.app_origin = "http://morvane.example.com"; },
      [](auto& c) { c.helper_sha256 = std::string(64, 'A'); },
      [](auto& c) { c.daemon_release = "codex:1.0.0:" + std::string(40, 'a'); },
      [](auto& c) { c.profile = ProfileForHost("codex").value(); },  // a Codex profile needs Codex releases
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    // A copy for each row, so the changes don't add up.
    WindowsClientConfig config = good;
    bad[i](config);
    EXPECT_TRUE(NewWindowsClient(config).error().Is(kErrUnavailable)) << i;
  }
}

}  // namespace
}  // namespace nativenotifier
