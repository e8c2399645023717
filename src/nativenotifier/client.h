// The main program's side of native notifications. For every notification to show and every
// change of the set-up, the client verifies the notifier executable beside the main program,
// starts it once (from the very file it verified) with `--serve` and a reduced environment,
// opens the pipe the notifier creates for the running watch daemon, checks that the notifier it
// started serves it, performs the handshake and one request, and makes sure the process has
// ended before it returns. It also reports the notifier's runtime state from the executable and
// the state file without starting anything.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "nativenotifier/profile.h"
#include "nativenotifier/protocol.h"
#include "nativenotifier/runtime_state.h"
#include "platform/env.h"

namespace nativenotifier {

struct WindowsClientConfig {
  Profile profile;  // an all-empty profile means the DudoRazed profile
  std::string app_directory;  // absolute; holds daemon.json and the state file
  std::string app_origin;     // the web app's canonical HTTPS origin
  std::string daemon_release;  // announced in hello
  std::string helper_release;  // the notifier release this program was built with
  std::string helper_sha256;   // the notifier's expected digest, fixed at build time
  std::string helper_path;     // absolute path of the notifier executable
  bool require_signature = false;
};

// The step at which a change of the set-up failed, told to the person who asked for the change.
// It rides on the failure as its detail: the error and its text stay what they are.
enum class ConfigureStep {
  kSettings,        // the build names no notifier the client could use
  kNotifierFile,    // the notifier is missing beside the main program, or is not a file it may start
  kNotifierFolder,  // the folder of the two programs is open to others, so the notifier is not started
  kNotifierDigest,  // the notifier there is not the one the build expects
  kReplacement,     // another notifier was accepted, and this one may not take its place
  kAppDirectory,    // the app directory cannot hold the state file
  kDaemonState,     // the daemon's state file, which names the notifier's pipe, cannot be read
  kStart,           // the notifier did not start, or ended before it served its pipe
  kHandshake,       // the notifier did not answer as the notifier of this build
  kNotifierFailed,  // the notifier ended without making the change on the desktop
  kNotificationService,  // the desktop would not show the notifier's notifications (a switch-on)
  kStateFile,       // the notifier ended well, and the state file does not show the change
};
struct ConfigureFailure final : base::ErrorDetail {
  explicit ConfigureFailure(ConfigureStep step) : step(step) {}
  ConfigureStep step;
};
// `error` with the step that failed attached.
base::Error WithConfigureStep(base::Error error, ConfigureStep step);
// The step a failure names, when it names one.
std::optional<ConfigureStep> FailedConfigureStep(const base::Error& error);

// How long the client waits for each step.
struct ClientTimeouts {
  std::chrono::milliseconds pipe_open{2000};
  std::chrono::milliseconds pipe_retry{20};
  std::chrono::milliseconds handshake{2000};
  std::chrono::milliseconds show{5000};
  std::chrono::milliseconds exit_after_result{2000};
  std::chrono::milliseconds configure_exit{15000};
};

class WindowsClient {
 public:
  // Reads of the state file and the notifier, starting nothing: the classified state and
  // nothing, kErrPackageUnavailable or kErrIdentityUnavailable.
  RuntimeReport RuntimeState(const base::Context& ctx) const;
  // Whether notifications are recorded as on for exactly this notifier.
  bool Enabled() const;
  // Why notifications recorded as on (a state file naming a notifier) are not on for the notifier
  // beside the program: the step a switch-on would fail at (kNotifierFile, kNotifierFolder,
  // kNotifierDigest, or kReplacement when the record names another notifier). Nothing when none
  // is recorded, when they are on, or when the record cannot be read.
  std::optional<ConfigureStep> WentOff() const;
  // The notifier's own result when one arrived, else a not-displayed result with the client's
  // code; the error is kErrUnavailable unless the notification was displayed and confirmed
  // through the platform's history.
  ShowOutcome Show(const base::Context& ctx, const ShowRequest& request) const;
  // Turns notifications on or off through the notifier and judges the outcome from its exit
  // and the state file. kErrUnavailable on any failure, naming the step that failed; a notifier
  // whose digest is not the expected one also gives kErrPackageUnavailable, and a switch-on the
  // desktop would not show (kExitNotificationsNotShown) kErrPermissionUnavailable.
  base::Status Configure(const base::Context& ctx, bool enabled) const;

  const WindowsClientConfig& config() const { return config_; }

 private:
  friend base::Result<WindowsClient> NewWindowsClient(WindowsClientConfig, ClientTimeouts, platform::EnvLookup);
  WindowsClient(WindowsClientConfig config, ClientTimeouts timeouts, platform::EnvLookup env)
      : config_(std::move(config)), timeouts_(timeouts), env_(std::move(env)) {}

  struct Helper;
  bool EnabledFor(const std::string& sha256) const;

  WindowsClientConfig config_;
  ClientTimeouts timeouts_;
  platform::EnvLookup env_;
};

// Accepts only a valid profile, absolute paths, releases valid for the profile, a 64-digit
// digest and a canonical HTTPS app origin; kErrUnavailable otherwise. `env` is where the
// notifier's environment is taken from.
base::Result<WindowsClient> NewWindowsClient(WindowsClientConfig config, ClientTimeouts timeouts = {},
                                             platform::EnvLookup env = platform::ProcessEnvLookup());

// The notifier's environment: APPDATA, LOCALAPPDATA, SystemRoot, WINDIR, the host's plug-in
// data variable (PLUGIN_DATA for Codex, RERIRAZER_PLUGIN_DATA for DudoRazed), CLAUDE_PLUGIN_DATA,
// then what the platform needs of the session; each only when set, not empty and free of NUL.
platform::Environment WindowsHelperEnvironment(const Profile& profile, const platform::EnvLookup& env);

}  // namespace nativenotifier
