// The notifier program of this build on Windows: its command line, and what it and its desktop
// answer where the system keeps no toast platform and no application id (Wine). The toasts
// themselves are reached through the service's seam (service_test, session_test).
#include <gtest/gtest.h>

#include "nativenotifier/errors.h"
#include "nativenotifier/profile.h"
#include "nativenotifier/protocol.h"
#include "notifierprogram/service.h"
#include "notifierprogram/system_platform.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "platform/process.h"
#include "platform/wine.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace notifierprogram {
namespace {

namespace nn = nativenotifier;

struct Exit {
  int code = -1;
  std::string err;
};

std::string WithoutCarriageReturns(std::string text) {
  std::erase(text, '\r');
  return text;
}

// The build's notifier by the full path the system gives it (the build names it as its host does).
std::string NotifierProgram() { return platform::RealPath(MORVANE_NOTIFIER_PROGRAM).value(); }

Exit RunNotifier(const std::vector<std::string>& args) {
  platform::SpawnOptions options;
  options.program = NotifierProgram();
  options.argv = {options.program};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdout_mode = platform::Stdio::kNull;
  options.stderr_mode = platform::Stdio::kPipe;
  auto child = platform::Spawn(options);
  EXPECT_OK(child);
  if (!child.ok()) return {};
  Exit exit;
  auto err = child->stderr_pipe().ReadAll(1 << 16);
  exit.err = err.ok() ? WithoutCarriageReturns(*err) : "";
  auto status = child->Wait();
  if (status.ok() && status->code.has_value()) exit.code = *status->code;
  return exit;
}

// The self-check proves the process's application id by reading it back. Wine keeps none, so
// there the program answers as for any desktop that cannot prove it: unavailable, exit 1.
TEST(WindowsNotifierProgram, CommandLineAndItsOneFailureLine) {
  const int self_check = platform::WineVersion() ? 1 : 0;
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  for (const Case& c : std::vector<Case>{{{}, self_check}, {{"--SERVE"}, 1}, {{"--serve", "x"}, 1}, {{"serve"}, 1}}) {
    Exit exit = RunNotifier(c.args);
    EXPECT_EQ(exit.code, c.code) << ::testing::PrintToString(c.args);
    EXPECT_EQ(exit.err, c.code == 0 ? "" : "Morvane notifier unavailable\n") << ::testing::PrintToString(c.args);
  }
}

// Without a toast platform (Wine answers "class not registered") and without a stored
// application id, every desktop operation fails with the service's one error, and a show ends
// with the code of the first step that failed.
TEST(WindowsNotifierDesktop, WithoutAToastPlatformEveryStepFailsAsTheServiceExpects) {
  if (!platform::WineVersion()) GTEST_SKIP() << "Windows itself has the toast platform";
  support::TempDir root;
  const std::string roaming = root.Join("Roaming");
  support::MakeDir(roaming);
  platform::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "APPDATA") return roaming;
    return platform::ProcessEnvLookup()(name);
  };
  const nn::Profile profile = nn::ProfileForHost("dudorazed").value();
  const std::string aumid(profile.windows_aumid);
  const base::Context ctx = base::Context::Background();
  std::unique_ptr<DesktopPlatform> desktop = NewSystemPlatform(profile, env);
  ASSERT_NE(desktop, nullptr);

  EXPECT_TRUE(desktop->Setting(ctx, aumid).error().Is(nn::kErrUnavailable));
  Toast toast{aumid, "0123456789abcdef", std::string(profile.windows_toast_group), "protocol",
              "https://morvane.example.com/notifications", "<toast/>"};
  EXPECT_TRUE(desktop->ShowToast(ctx, toast).error().Is(nn::kErrUnavailable));
  EXPECT_TRUE(desktop->ObserveHistory(ctx, aumid, toast.tag, toast.group, std::chrono::milliseconds(10))
                  .error()
                  .Is(nn::kErrUnavailable));
  EXPECT_TRUE(desktop->ClearHistory(ctx, aumid).error().Is(nn::kErrUnavailable));
  EXPECT_TRUE(desktop->ProcessAUMID(ctx).error().Is(nn::kErrUnavailable));
  // The shortcut is written through the shell, but its application id is not kept: read back, it
  // is not the notifier's, so it is never taken for enabled.
  const std::string program = NotifierProgram();
  Shortcut expected{program, "", platform::NativePolicy().Dir(program), aumid, std::string(profile.windows_activator_clsid), true, false};
  EXPECT_TRUE(desktop->EnsureShortcut(ctx, expected).error().Is(nn::kErrUnavailable));

  Service service(profile, std::move(desktop), program);
  nn::ShowRequest request;
  request.request_id = "1f0e2d3c-4b5a-4968-8776-655443322110";
  request.template_name = "team_invite";
  request.target = "https://morvane.example.com/notifications";
  nn::ShowOutcome outcome = service.Show(ctx, request);
  EXPECT_FALSE(outcome.result.displayed);
  EXPECT_EQ(outcome.result.error, nn::kCodeIdentityUnavailable);
}

}  // namespace
}  // namespace notifierprogram
