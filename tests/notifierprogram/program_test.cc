// The real notifier program of this build, started by the main program's real client (or by
// hand for its command line), against a real notification service on a private session bus; and
// where its desktop operations put its desktop entry on an account.
#include <gtest/gtest.h>

#include "nativenotifier/content.h"
#include "nativenotifier/errors.h"
#include "nativenotifier/notifier_fixture.h"
#include "nativenotifier/profile.h"
#include "nativenotifier/state_file.h"
#include "notifierprogram/notification_bus.h"
#include "notifierprogram/service.h"
#include "notifierprogram/system_platform.h"
#include "platform/file.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/named_pipe.h"
#include "platform/path_policy.h"
#include "platform/process.h"
#include "platform/shell_link.h"
#include "platform/special_files.h"
#include "support/status.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace notifierprogram {
namespace {

namespace nn = nativenotifier;
using testing::NotificationBus;
using testing::RealNotifier;

// Runs the notifier executable as a child process and judges it by its exit code, its output
// streams, the files it leaves and the log of a private bus. Some tests spawn it directly through
// NotifierRun and Finish; others drive it through a WindowsClient made by Client. Bus tests create
// the NotificationBus first, because its address goes into the client's environment, and skip when
// it is unavailable. A show comes after a successful Configure(true). The applications folder test
// instead calls NewSystemPlatform inside the test process.
struct Exit {
  int code = -1;
  std::string out;
  std::string err;
};

// The read is bounded at 1 << 20 bytes, which is 1 MiB. A failed read gives an empty string, the
// same as a stream that carried nothing.
std::string ReadAll(platform::File& file) {
  auto text = file.ReadAll(1 << 20);
  return text.ok() ? *text : "";
}

// An EnvLookup answers one name at a time and cannot be listed, so the names to pass on are
// spelled out here. A variable the program comes to depend on must be added, or this environment
// will lack it. Names without a value are left out instead of being passed as empty.
platform::Environment EnvironmentOf(const platform::EnvLookup& env) {
  platform::Environment environment;
  for (const char* name : {"LOCALAPPDATA", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "HOME", "DBUS_SESSION_BUS_ADDRESS"}) {
    if (auto value = env(name)) environment.push_back(std::string(name) + "=" + *value);
  }
  return environment;
}

// The program's own path becomes argv[0], so `args` holds just the real arguments and an empty
// `args` still gives a valid argv of one entry. Both output streams are piped because Finish reads
// both.
platform::SpawnOptions NotifierRun(const RealNotifier& notifier, std::vector<std::string> args,
                                   const platform::EnvLookup& env) {
  platform::SpawnOptions options;
  options.program = notifier.helper_path;
  options.argv = {notifier.helper_path};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.environment = EnvironmentOf(env);
  options.stdout_mode = options.stderr_mode = platform::Stdio::kPipe;
  return options;
}

// Both streams are read to their end before the wait: a child blocked on writing to a full pipe
// would not exit, and waiting first would then hang. The code stays -1 when the wait fails or
// reports no exit code.
Exit Finish(platform::Child& child) {
  Exit exit;
  exit.out = ReadAll(child.stdout_pipe());
  exit.err = ReadAll(child.stderr_pipe());
  auto status = child.Wait();
  if (status.ok() && status->code.has_value()) exit.code = *status->code;
  return exit;
}

// A failed spawn returns the default Exit, whose code of -1 equals neither 0 nor 1, the codes
// expected here, so a program that never started cannot pass for one that refused.
Exit RunNotifier(const RealNotifier& notifier, std::vector<std::string> args, const platform::EnvLookup& env) {
  auto child = platform::Spawn(NotifierRun(notifier, std::move(args), env));
  if (!child.ok()) return {};
  return Finish(*child);
}

class NotifierProgramTest : public ::testing::Test {
 protected:
  // Each call builds a new client over the same notifier_, with just the bus address differing.
  // That lets a test switch on through one address and off through another, as
  // DisableWithTheDesktopEntryAlreadyGone does.
  nn::WindowsClient Client(const std::string& bus_address) {
    return nn::NewWindowsClient(notifier_.Config(), nn::testing::NotifierFixture::Timeouts(), notifier_.Env(bus_address))
        .value();
  }

  // The target lies under the build's own origin because a session gives no answer to a show for
  // another origin. The id comes from the caller, since the notification's tag is derived from it.
  static nn::ShowRequest Request(std::string id) {
    nn::ShowRequest request;
    request.request_id = std::move(id);
    request.template_name = std::string(nn::kTemplateTeamInvite);
    request.target = testing::BuildAppOrigin() + "/notifications";
    return request;
  }

  // The order of these members matters. They are built from top to bottom and destroyed in
  // reverse, so both folders exist before runtime_ and notifier_ take their paths and are still
  // there when those two are torn down.
  support::TempDir root_;
  support::TempDir runtime_dir_;
  support::ScopedRuntimeDirectory runtime_{runtime_dir_.path()};
  RealNotifier notifier_{root_.path()};
};

TEST_F(NotifierProgramTest, CommandLineAndItsOneFailureLine) {
  // No bus and no daemon state are needed for the self-checks alone.
  auto env = notifier_.Env("unix:path=/nonexistent");
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  // No arguments means the self-checks: code 0 and no output. The other three are near misses of
  // "--serve" (wrong case, an extra argument, no dashes), and each gives code 1, nothing on stdout
  // and the one fixed line on stderr.
  for (const Case& c : std::vector<Case>{{{}, 0}, {{"--SERVE"}, 1}, {{"--serve", "x"}, 1}, {{"serve"}, 1}}) {
    Exit exit = RunNotifier(notifier_, c.args, env);
    EXPECT_EQ(exit.code, c.code) << ::testing::PrintToString(c.args);
    EXPECT_EQ(exit.out, "");
    EXPECT_EQ(exit.err, c.code == 0 ? "" : "Morvane notifier unavailable\n");
  }
  // Under another file name it is not the notifier it claims to be.
  const std::string renamed = platform::NativePolicy().Join({platform::NativePolicy().Dir(notifier_.helper_path),
                                                             "OtherNotifier"});
  // The rename comes after the table because those runs start the program from its original path.
  // The copy `moved` differs from notifier_ in helper_path alone, so the code 1 below is down to
  // the file name.
  ASSERT_OK(platform::Rename(notifier_.helper_path, renamed));
  RealNotifier moved = notifier_;
  moved.helper_path = renamed;
  EXPECT_EQ(RunNotifier(moved, {}, env).code, 1);
}

TEST_F(NotifierProgramTest, OneNotifierPerBootServingOnlyTheProcessThatStartedIt) {
  // A runtime folder of its own, so that a socket found in it can only come from the notifiers
  // this test starts.
  const std::string run = root_.Join("run");
  ASSERT_OK(platform::Mkdir(run, 0700));
  auto base = notifier_.Env("unix:path=/nonexistent");
  // Replaces one variable and hands each other name to the fixture's lookup.
  platform::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_RUNTIME_DIR") return run;
    return base(name);
  };
  // Gives the path of the first ".sock" entry, or an empty string while there is none or the
  // folder cannot be read. It therefore serves both as the condition to wait for and, later, as
  // the address the other process connects to.
  auto socket = [&]() -> std::string {
    auto entries = platform::ReadDir(run);
    if (!entries.ok()) return "";
    for (const platform::DirEntry& entry : *entries) {
      if (entry.name.ends_with(".sock")) return platform::NativePolicy().Join({run, entry.name});
    }
    return "";
  };
  auto first = platform::Spawn(NotifierRun(notifier_, {"--serve"}, env));
  ASSERT_OK(first);
  // Without this wait the second notifier could be started before the first holds the pipe, and
  // which of the two is refused would be a matter of timing.
  ASSERT_TRUE(support::WaitUntil([&] { return !socket().empty(); }, "the first notifier's pipe"));
  Exit second = RunNotifier(notifier_, {"--serve"}, env);
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.err, "Morvane notifier unavailable\n");

  // Another process of the same user reaches the pipe: it is turned away unanswered, and the
  // notifier ends.
  platform::SpawnOptions stranger;
  stranger.program = "/usr/bin/python3";
  // The script connects, receives up to 16 bytes and prints their Python form. A connection closed
  // without a byte makes recv return an empty bytes object, printed as b'', so that exact text
  // proves that nothing was sent.
  stranger.argv = {stranger.program, "-c",
                   "import socket,sys\ns=socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])\n"
                   "sys.stdout.write(repr(s.recv(16)))",
                   socket()};
  stranger.stdout_mode = platform::Stdio::kPipe;
  auto python = platform::Spawn(stranger);
  ASSERT_OK(python);
  EXPECT_EQ(ReadAll(python->stdout_pipe()), "b''");
  // What the script printed is the evidence; its exit status is deliberately dropped.
  base::ConsumeError(python->Wait());
  // Finish returns once the first notifier has closed its streams and exited, so reaching the next
  // line already shows that the turned-away connection ended it.
  Exit refused = Finish(*first);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "Morvane notifier unavailable\n");
}

// One account goes through on, show and off in that order, and each stage relies on what the one
// before it left on disk and on the bus.
TEST_F(NotifierProgramTest, EnableShowAndDisableOnAPrivateBus) {
  NotificationBus bus(root_.path());
  if (!bus.available()) GTEST_SKIP() << "no private session bus with python3-dbusmock here";
  nn::WindowsClient client = Client(bus.address());
  const base::Context ctx = base::Context::Background();

  ASSERT_OK(client.Configure(ctx, true));
  // The expected state is encoded and compared byte for byte with the file, so a field written
  // with another value, or one not set here that differs from its default, fails the test.
  nn::State enabled;
  enabled.platform_identity = std::string(notifier_.profile.windows_aumid);
  enabled.helper_release = notifier_.release;
  enabled.helper_sha256 = notifier_.sha256;
  EXPECT_EQ(platform::ReadFileNoFollow(notifier_.StatePath(), 4096).value(), nn::EncodeState(enabled));
  ASSERT_OK_AND_ASSIGN(platform::ShellLink link, platform::ReadShellLink(notifier_.DesktopEntryPath()));
  EXPECT_EQ(link.target, notifier_.helper_path);
  EXPECT_EQ(link.app_user_model_id, notifier_.profile.windows_aumid);
  EXPECT_EQ(link.toast_activator_clsid, notifier_.profile.windows_activator_clsid);

  const nn::ShowRequest request = Request("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  nn::ShowOutcome shown = client.Show(ctx, request);
  EXPECT_FALSE(shown.error.has_value()) << shown.result.error;
  EXPECT_TRUE(shown.result.displayed);
  EXPECT_EQ(shown.result.proof, nn::kProofPlatformHistory);
  const std::string log = bus.Log();
  // The wording is fetched through the same LocalContent call with the request's template, so a
  // change of the text needs no change here.
  auto text = nn::LocalContent(request.template_name, std::nullopt).value();
  EXPECT_NE(log.find("Notify"), std::string::npos) << log;
  EXPECT_NE(log.find(text.title), std::string::npos) << log;
  EXPECT_NE(log.find(text.body), std::string::npos) << log;
  EXPECT_NE(log.find(RequestTag(request.request_id)), std::string::npos) << log;
  EXPECT_NE(log.find(notifier_.profile.windows_toast_group), std::string::npos) << log;

  // Turning notifications off takes back what is on the screen: the notification the service
  // numbered 1, although another notifier process showed it.
  EXPECT_EQ(log.find("CloseNotification"), std::string::npos) << log;
  ASSERT_OK(client.Configure(ctx, false));
  // The error must be kNotExist and not just any failure: a file that is there but cannot be
  // examined would otherwise count as removed.
  EXPECT_TRUE(platform::Lstat(notifier_.StatePath()).error().Is(platform::kNotExist));
  EXPECT_TRUE(platform::Lstat(notifier_.DesktopEntryPath()).error().Is(platform::kNotExist));
  // The log is fetched again because `log` was taken before the switch-off and cannot contain the
  // close.
  EXPECT_NE(bus.Log().find("CloseNotification 1"), std::string::npos) << bus.Log();
}

// A click on a shown notification opens its target in the browser, through the opener the
// person's session names; the notifier that showed it has long ended by then.
TEST_F(NotifierProgramTest, AClickOpensTheTargetInTheBrowser) {
  NotificationBus bus(root_.path());
  if (!bus.available()) GTEST_SKIP() << "no private session bus with python3-dbusmock here";
  nn::WindowsClient client = Client(bus.address());
  const base::Context ctx = base::Context::Background();
  ASSERT_OK(client.Configure(ctx, true));
  nn::ShowRequest request = Request("3f1c2b4e-8d7a-4e6f-9b5c-1a2d3e4f5a6b");
  request.template_name = std::string(nn::kTemplateMention);
  // The target has a path and a query, so the comparison at the end also shows that the query
  // survives the way through the bus to the opener.
  request.target = testing::BuildAppOrigin() + "/tasks/t_AAAAAAAAAAAAAAAA?team_id=0b9e6f5c-3d2a-4c1b-8e7f-6a5d4c3b2a19";
  nn::ShowOutcome shown = client.Show(ctx, request);
  ASSERT_FALSE(shown.error.has_value()) << shown.result.error;
  // The notification offers the click as its default action.
  EXPECT_NE(bus.Log().find("\"default\""), std::string::npos) << bus.Log();
  // Nothing may have been opened by the show itself; otherwise the wait after the click would be
  // satisfied without the click having done anything.
  EXPECT_TRUE(notifier_.OpenedInBrowser().empty());

  ASSERT_TRUE(bus.Click(1));
  // The opening happens in another process some time after Click returns, hence the wait. The
  // exact one-element comparison that follows also rules out a changed target.
  ASSERT_TRUE(support::WaitUntil([&] { return !notifier_.OpenedInBrowser().empty(); }, "the browser opener"));
  EXPECT_EQ(notifier_.OpenedInBrowser(), std::vector<std::string>{request.target});
}

// Switched on where a notification service runs, then the desktop entry goes and so does the
// session: switching off still clears the state.
TEST_F(NotifierProgramTest, DisableWithTheDesktopEntryAlreadyGone) {
  const base::Context ctx = base::Context::Background();
  {
    // The inner block bounds the life of the bus: it is destroyed at the closing brace, so the
    // switch-off below finds no session left.
    NotificationBus bus(root_.path());
    if (!bus.available()) GTEST_SKIP() << "no private session bus with python3-dbusmock here";
    ASSERT_OK(Client(bus.address()).Configure(ctx, true));
  }
  ASSERT_OK(platform::Remove(notifier_.DesktopEntryPath()));
  // The address leads to no bus, yet the call has to succeed: a failure to reach the desktop must
  // not keep the state file alive.
  ASSERT_OK(Client("unix:path=/nonexistent").Configure(ctx, false));
  EXPECT_TRUE(platform::Lstat(notifier_.StatePath()).error().Is(platform::kNotExist));
}

// The desktop entry goes in the applications folder of the account's data home. An account that
// has none yet gets it, and the folders missing on the way, owner-only; folders already there
// are kept as they are; one that is not the user's own real folder refuses the entry, and the
// failure names it.
TEST_F(NotifierProgramTest, TheApplicationsFolderIsMadeWhereTheAccountHasNone) {
  const platform::PathPolicy& paths = platform::NativePolicy();
  struct Row {
    const char* name;
    bool data_home;  // XDG_DATA_HOME names "data" under the row's folder; else only HOME ("home")
    std::vector<std::string> before;  // folders made first (0755), "link" and "file" entries
    bool made;
    std::vector<std::string> owner_only;  // folders that end up with mode 0700
  };
  // In "a fresh home", for example, XDG_DATA_HOME is unset and just "home" exists, so .local,
  // share and applications are all created on the way and each must end up 0700. The last two rows
  // put a link or a plain file where the folder should be and expect a refusal.
  const Row rows[] = {
      {"a data home without its applications folder", true, {"data"}, true, {"data/applications"}},
      {"a fresh home", false, {"home"}, true, {"home/.local", "home/.local/share", "home/.local/share/applications"}},
      {"a home with the folders, open to others", false, {"home", "home/.local", "home/.local/share",
                                                         "home/.local/share/applications"}, true, {}},
      {"an applications folder that is a link", true, {"data", "elsewhere", "link data/applications"}, false, {}},
      {"an applications folder that is a file", true, {"data", "file data/applications"}, false, {}},
  };
  const base::Context ctx = base::Context::Background();
  const Shortcut expected{notifier_.helper_path, "", paths.Dir(notifier_.helper_path),
                          std::string(notifier_.profile.windows_aumid),
                          std::string(notifier_.profile.windows_activator_clsid), true, false};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a numbered folder of its own (account-1, account-2 and so on), so nothing made
    // for one row can help or hinder the next.
    const std::string base = root_.Join("account-" + std::to_string(++n));
    // Entries are made in the order listed, so a "link" or "file" entry must come after the folder
    // that holds it. Both prefixes are five characters long, which is what substr(5) drops: "link
    // data/applications" becomes "data/applications".
    for (const std::string& entry : row.before) {
      if (entry.starts_with("link ")) {
        ASSERT_OK(platform::CreateSymlink(paths.Join({base, "elsewhere"}), paths.Join({base, entry.substr(5)})));
      } else if (entry.starts_with("file ")) {
        support::WriteFile(paths.Join({base, entry.substr(5)}), "not a folder");
      } else {
        ASSERT_OK(platform::MkdirAll(paths.Join({base, entry}), 0755));
      }
    }
    const std::string home = paths.Join({base, "home"});
    const std::string data = paths.Join({base, "data"});
    const bool data_home = row.data_home;
    // The lambda holds copies of the paths and the flag, so the lookup stays valid however long
    // the platform object keeps it.
    platform::EnvLookup env = [home, data, data_home](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return home;
      if (name == "XDG_DATA_HOME" && data_home) return data;
      return std::nullopt;
    };
    // Where the entry is expected, worked out from the row alone and not asked of the platform:
    // the named data home if there is one, else .local/share under HOME.
    const std::string applications =
        row.data_home ? paths.Join({data, "applications"}) : paths.Join({home, ".local", "share", "applications"});
    std::unique_ptr<DesktopPlatform> desktop = NewSystemPlatform(notifier_.profile, env);
    base::Status ensured = desktop->EnsureShortcut(ctx, expected);
    EXPECT_EQ(ensured.ok(), row.made) << (ensured.ok() ? "" : ensured.error().message());
    if (row.made) {
      const std::string entry = std::string(notifier_.profile.windows_aumid) + ".desktop";
      ASSERT_OK_AND_ASSIGN(platform::ShellLink link, platform::ReadShellLink(paths.Join({applications, entry})));
      EXPECT_EQ(link.target, notifier_.helper_path);
    } else {
      EXPECT_TRUE(ensured.error().Is(nn::kErrUnavailable));
      EXPECT_NE(ensured.error().message().find(applications), std::string::npos) << ensured.error().message();
      // Nothing may have been written through the link into the folder it points to.
      EXPECT_TRUE(support::List(paths.Join({base, "elsewhere"})).empty());
    }
    for (const std::string& folder : row.owner_only) {
      ASSERT_OK_AND_ASSIGN(platform::FileInfo info, platform::Lstat(paths.Join({base, folder})));
      EXPECT_EQ(info.mode & 0777, 0700u) << folder;
    }
    // Just the row whose folders all existed beforehand meets this condition. Its applications
    // folder must still have the 0755 it was made with, not be tightened to 0700.
    if (row.owner_only.empty() && row.made) {
      ASSERT_OK_AND_ASSIGN(platform::FileInfo info, platform::Lstat(applications));
      EXPECT_EQ(info.mode & 0777, 0755u);
    }
  }
}

// A notification service the bus lists but cannot start shows nothing: switching on fails at the
// desktop's notification service, as a show would, and leaves no desktop entry behind.
TEST_F(NotifierProgramTest, ASwitchOnWhereTheServiceCannotStartFailsAndLeavesNothing) {
  NotificationBus bus(root_.path(), NotificationBus::Service::kUnstartable);
  if (!bus.available()) GTEST_SKIP() << "no private session bus with python3-dbusmock here";
  base::Status configured = Client(bus.address()).Configure(base::Context::Background(), true);
  ASSERT_FALSE(configured.ok());
  // The step is recovered from the error itself, so this checks that the cause found by the
  // notifier process reaches the caller of Configure.
  EXPECT_EQ(nn::FailedConfigureStep(configured.error()), nn::ConfigureStep::kNotificationService)
      << configured.error().message();
  EXPECT_TRUE(platform::Lstat(notifier_.DesktopEntryPath()).error().Is(platform::kNotExist));
  EXPECT_TRUE(platform::Lstat(notifier_.StatePath()).error().Is(platform::kNotExist));
}

TEST_F(NotifierProgramTest, ANotificationTheServiceRefusesIsUnconfirmed) {
  NotificationBus bus(root_.path(), NotificationBus::Service::kRefusing);
  if (!bus.available()) GTEST_SKIP() << "no private session bus with python3-dbusmock here";
  nn::WindowsClient client = Client(bus.address());
  const base::Context ctx = base::Context::Background();
  // Switching on succeeds even with this service, because enabling shows no notification; the
  // refusal first appears at the Show below.
  ASSERT_OK(client.Configure(ctx, true));
  nn::ShowOutcome shown = client.Show(ctx, Request("9b2f6c1e-1c1a-4c6e-9a55-0f4f7a2d7c11"));
  EXPECT_TRUE(shown.error.has_value());
  EXPECT_FALSE(shown.result.displayed);
  // The code is the one for an unconfirmed delivery, not kCodePlatformRejected, which the service
  // gives when ShowToast itself reports an error.
  EXPECT_EQ(shown.result.error, nn::kCodeDeliveryUnconfirmed);
}

}  // namespace
}  // namespace notifierprogram
