// The notifier program's start-up.
#include "notifierprogram/entry.h"

#include "browseropen/browseropen.h"
#include "crypto/file_hash.h"
#include "daemonstate/daemon_state.h"
#include "nativenotifier/content.h"
#include "nativenotifier/enabled_state_store.h"
#include "nativenotifier/errors.h"
#include "nativenotifier/helper_check.h"
#include "nativenotifier/identifiers.h"
#include "nativenotifier/pipe_stream.h"
#include "notifierprogram/pipe_server.h"
#include "notifierprogram/session.h"
#include "platform/app_dirs.h"
#include "platform/executable.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "platform/toast.h"
#include "unicode/unicode.h"

namespace notifierprogram {
namespace {

namespace nn = nativenotifier;

constexpr std::string_view kAppDirectoryBase = "Morvane";

const platform::PathPolicy& Paths() { return platform::NativePolicy(); }

base::Error Unavailable() { return base::Error(nn::kErrUnavailable); }

std::array<std::string_view, 2> PluginDataVariables(std::string_view host) {
  if (host == "codex") return {"PLUGIN_DATA", "CLAUDE_PLUGIN_DATA"};
  return {"RERIRAZER_PLUGIN_DATA", "CLAUDE_PLUGIN_DATA"};
}

// The running executable: the path it was started by, links resolved, and the SHA-256 of the
// bytes that run. The main program starts it from a sealed copy of its file, so those bytes are
// read from the running image rather than from the file, which may have changed since.
struct OwnExecutable {
  std::string path;
  std::string sha256;
};

base::Result<OwnExecutable> CheckOwnExecutable(const nn::Profile& profile) {
  auto running = platform::ExecutablePath();
  if (!running.ok()) return Unavailable();
  auto path = platform::RealPath(*running);
  if (!path.ok() || Paths().Base(*path) != platform::ExecutableFileName(profile.windows_helper_name)) {
    return Unavailable();
  }
  auto file = platform::Lstat(*path);
  if (!file.ok() || !platform::IsRegular(*file) || file->size < 1 || file->size > nn::kMaxHelperBytes) {
    return Unavailable();
  }
  auto image = platform::OpenExecutableImage();
  if (!image.ok()) return Unavailable();
  auto digest = crypto::Sha256OfFile(*image, nn::kMaxHelperBytes);
  if (!digest.ok() || digest->bytes_read < 1 || digest->bytes_read > nn::kMaxHelperBytes) return Unavailable();
  return OwnExecutable{*path, digest->sha256};
}

// The boot id of the watch daemon that runs for this app directory.
base::Result<std::string> DaemonBootID(const std::string& app_directory) {
  auto data =
      nn::ReadBoundedRegularWindowsFile(Paths().Join({app_directory, daemonstate::kFileName}), daemonstate::kMaxBytes);
  if (!data.ok()) return Unavailable();
  return nn::DecodeDaemonBootID(*data);
}

// The build's profile, checked as every start checks it.
base::Result<nn::Profile> BuildProfile(const BuildSettings& build) {
  auto profile = nn::ProfileForHost(build.host);
  auto marker = NormalizeBuildProfileMarker(build.build_profile);
  if (!profile.ok() || !marker.ok()) return Unavailable();
  RETURN_IF_ERROR(ValidateBuildProfile(*profile, *marker));
  return *profile;
}

// What a click on a notification does: opens its target in the browser when it is a target of
// `app_origin`, the web app this build serves; anything else opens nothing.
void OpenActivationTarget(const base::Context& ctx, std::string_view app_origin, const std::string& target) {
  if (!nn::ValidateAnyTarget(app_origin, target).ok()) return;
  // Nobody waits for the click's outcome: a browser that cannot be started leaves nothing to do.
  base::ConsumeError(browseropen::Open(ctx, target));
}

}  // namespace

base::Result<std::string> NormalizeBuildProfileMarker(std::string_view marker) {
  if (marker == kBuildProfilePrefix) return std::string(kBuildProfilePrefix) + "dudorazed";
  if (marker.starts_with(kBuildProfilePrefix)) {
    std::string_view host = marker.substr(kBuildProfilePrefix.size());
    if (host == "dudorazed" || host == "codex") return std::string(marker);
  }
  return Unavailable();
}

base::Status ValidateBuildProfile(const nn::Profile& profile, std::string_view marker) {
  if (!profile.Valid() || marker != std::string(kBuildProfilePrefix) + std::string(profile.host)) return Unavailable();
  return base::Ok();
}

base::Result<std::string> HelperAppDirectory(const nn::Profile& profile, std::string_view local_profile,
                                             const std::string& default_root, const platform::EnvLookup& env) {
  if (!profile.Valid() || local_profile.empty() || !Paths().IsAbsolute(default_root) ||
      Paths().Clean(default_root) != default_root) {
    return Unavailable();
  }
  if (env) {
    for (std::string_view name : PluginDataVariables(profile.host)) {
      std::optional<std::string> value = env(name);
      if (!value.has_value() || value->empty()) continue;
      if (unicode::TrimSpace(*value) != *value || value->find('\0') != std::string::npos ||
          !Paths().IsAbsolute(*value)) {
        return Unavailable();
      }
      return Paths().Join({Paths().Clean(*value), "morvane", "hosts", local_profile});
    }
  }
  if (local_profile == "dudorazed") return default_root;
  return Paths().Join({default_root, "hosts", local_profile});
}

base::Status Run(const std::vector<std::string>& args, const BuildSettings& build, const platform::EnvLookup& env) {
  const base::Context ctx = base::Context::Background();
  if (args.size() == 1 && args[0] == kActivationHostArgument) {
    RETURN_IF_ERROR(BuildProfile(build));
    return platform::ServeToastActivation(nn::kOpenActionLabel, kActivationWindow, [&](const std::string& target) {
      OpenActivationTarget(ctx, build.app_origin, target);
    });
  }
  if (args.size() > 1 || (args.size() == 1 && args[0] != kServeArgument)) return Unavailable();
  ASSIGN_OR_RETURN(const nn::Profile profile, BuildProfile(build));
  ASSIGN_OR_RETURN(OwnExecutable self, CheckOwnExecutable(profile));
  std::unique_ptr<Service> service = NewSystemService(profile, self.path);
  if (service == nullptr) return Unavailable();
  RETURN_IF_ERROR(service->VerifyProcessIdentity(ctx));
  if (args.empty()) return base::Ok();

  // The app directory is found exactly as the main program finds its own.
  auto local = platform::LocalAppDataDir(env);
  if (!local.ok()) return Unavailable();
  const std::string default_root = Paths().Clean(Paths().Join({*local, kAppDirectoryBase}));
  ASSIGN_OR_RETURN(std::string app_directory, HelperAppDirectory(profile, build.local_profile, default_root, env));
  ASSIGN_OR_RETURN(std::string boot_id, DaemonBootID(app_directory));
  auto store = nn::NewWindowsEnabledStateStoreForProfile(profile, app_directory);
  if (!store.ok()) return Unavailable();
  ASSIGN_OR_RETURN(platform::PipeConnection connection,
                   AcceptPipeForProfile(profile, boot_id, platform::ParentProcessId()));

  SessionConfig config{profile,
                       std::string(build.release),
                       self.sha256,
                       std::string(profile.windows_aumid),
                       std::string(build.app_origin),
                       &*store};
  nn::PipeStream stream(connection);
  base::Status served = ServeShowSession(ctx, stream, config, service.get());
  // Closing keeps what was written readable for the client (it reads the last answer after the
  // pipe is gone), so no wait for the client is needed here.
  base::Status closed = connection.Close();
  // A refusal keeps its cause, which the exit status tells the client.
  if (!served.ok()) return served;
  if (!closed.ok()) return Unavailable();
  return base::Ok();
}

}  // namespace notifierprogram
