#include "startup/entry.h"

#include <memory>

#include "apiclient/client.h"
#include "base/error.h"
#include "buildinfo/buildinfo.h"
#include "cli/cli.h"
#include "credentialstore/store.h"
#include "credentialstore/system_backend.h"
#include "daemonruntime/runtime.h"
#include "mcpserver/run.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "platform/stdio.h"
#include "serverurl/serverurl.h"
#include "startup/notification_controller.h"
#include "startup/runtime_state.h"
#include "watchdaemon/app_directory.h"
#include "watchdaemon/errors.h"

namespace startup {
namespace {

// Each names the command a person types.
constexpr char kMCPHostLine[] = "artifact mcp 只接受 --host dudorazed 或 --host codex\n";
constexpr char kMCPProfileLine[] = "artifact mcp 分发配置不可用\n";
constexpr char kMCPLocalProfileLine[] = "artifact mcp 宿主配置不可用\n";
constexpr char kMCPAppDirectoryLine[] = "artifact mcp 本机状态目录不可用\n";
constexpr char kMCPStoppedLine[] = "artifact mcp 已停止：";
// What an interrupt or a termination request is called in that line.
constexpr char kMCPInterrupted[] = "收到中断或终止请求";
constexpr char kCLIProfileLine[] = "Voraveva CLI 分发配置不可用\n";
constexpr char kCLILocalProfileLine[] = "Voraveva CLI 本机凭据配置不可用\n";

inline constexpr base::Sentinel kErrInsecureOverride{"insecure_server_override",
                                                     "development server override must use https or a loopback host"};

// Shows notifications nowhere; tells the daemon not to run its legacy notification worker.
class DisabledLegacyNotificationNotifier final : public watchdaemon::Notifier,
                                                 public watchdaemon::LegacyNotificationWorkerGate {
 public:
  base::Status Show(const base::Context&, const watchdaemon::Notification&) override {
    return base::Error(watchdaemon::kErrNotificationUnavailable);
  }
  bool LegacyNotificationWorkerDisabled() const override { return true; }
};

// The runner seen through the MCP server's and the command line's runner contracts.
class RunnerAdapter final : public mcpserver::DaemonRunner,
                            public mcpserver::DaemonPreflighter,
                            public cli::WatchDaemonRunner {
 public:
  explicit RunnerAdapter(daemonruntime::Runner runner) : runner_(std::move(runner)) {}
  base::Status Run(const base::Context& ctx, const watchdaemon::Request& request,
                   const watchdaemon::StatusEmitter& emit) override {
    return runner_.Run(ctx, request, emit);
  }
  base::Status Preflight() override { return runner_.Preflight(); }

 private:
  daemonruntime::Runner runner_;
};

struct RunnerSettings {
  credentialstore::Host host;
  std::shared_ptr<credentialstore::Store> store;
  std::string server_origin;
  std::string app_directory;
  std::string legacy_app_directory;
  std::string app_origin;
  bool native_notifications_available;
  std::string notifier_sha256;
};

bool CanonicalHTTPSOrigin(const std::string& origin) {
  auto parsed = serverurl::ParseHTTPSOrigin(origin);
  return parsed.ok() && *parsed == origin;
}

// Never fails: a configuration the runtime refuses gives the disabled runner, which reports
// "invalid watch daemon configuration" when it is used. A daemon serves only an https service: a
// refused address is said to be one, rather than reported as a bad configuration.
std::shared_ptr<RunnerAdapter> ConfiguredWatchDaemonRunnerForServer(const RunnerSettings& settings) {
  const buildinfo::Settings& build = buildinfo::Current();
  daemonruntime::Config config;
  config.host = settings.host;
  config.server_origin = settings.server_origin;
  config.app_origin = settings.app_origin;
  config.current_key_id = build.launch_capability_current_key_id;
  config.current_public_key_base64 = build.launch_capability_current_public_key_base64;
  config.previous_key_id = build.launch_capability_previous_key_id;
  config.previous_public_key_base64 = build.launch_capability_previous_public_key_base64;
  config.credentials = settings.store;
  config.app_directory = settings.app_directory;
  config.legacy_app_directory = settings.legacy_app_directory;
  config.notifier_sha256 = settings.notifier_sha256;
  if (!settings.native_notifications_available) {
    config.notifier = std::make_shared<DisabledLegacyNotificationNotifier>();
  }
  auto runner = daemonruntime::New(config);
  if (runner.ok()) return std::make_shared<RunnerAdapter>(std::move(runner).value());
  return std::make_shared<RunnerAdapter>(CanonicalHTTPSOrigin(settings.server_origin)
                                             ? daemonruntime::Disabled()
                                             : daemonruntime::Disabled(watchdaemon::kErrServerRefused));
}

std::string MCPDeviceName(credentialstore::Host host) {
  std::string name = host == credentialstore::Host::kCodex ? "Codex Desktop on " : "DudoRazed Desktop on ";
  return name + std::string(buildinfo::PlatformLabel());
}

// The store of the profile over the system's backend, whose waits on the session bus the
// process's interrupt `ctx` ends.
base::Result<std::shared_ptr<credentialstore::Store>> StoreFor(const base::Context& ctx,
                                                               credentialstore::LocalProfile profile) {
  return credentialstore::ForLocalProfile(
      profile, credentialstore::SystemBackendOnDemand(credentialstore::OptionsInterruptedBy(ctx)));
}

int RunMCP(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& err,
           const platform::EnvLookup& env, const std::string& notifier_sha256) {
  auto host = ParseMCPHost(args);
  if (!host.ok()) {
    err << kMCPHostLine;
    return 2;
  }
  auto profile = buildinfo::ResolveRuntimeProfile(credentialstore::ToString(*host));
  if (!profile.ok()) {
    err << kMCPProfileLine;
    return 2;
  }
  auto store = StoreFor(ctx, profile->local_host_profile);
  if (!store.ok()) {
    err << kMCPLocalProfileLine;
    return 2;
  }
  auto directories = watchdaemon::PluginAppDirectoriesForLocalProfile(*host, profile->local_host_profile, env);
  if (!directories.ok()) {
    err << kMCPAppDirectoryLine;
    return 2;
  }
  const buildinfo::Settings& build = buildinfo::Current();
  auto server_url = ResolveMCPServerURL(std::string(build.version), profile->server_url,
                                        profile->allow_development_server_override, env);
  if (!server_url.ok()) {
    err << kMCPProfileLine;
    return 2;
  }
  const std::string& app_directory = directories->app_directory;
  // The tools keep their files in the app directory only once it is ready as the person's own: one
  // another account made first, or may change, is not used. The daemon is still given it, to
  // refuse it with its cause rather than to run elsewhere.
  const std::string tools_app_directory =
      app_directory.empty() || watchdaemon::ensureAppDirectory(app_directory).ok() ? app_directory : std::string();
  const bool is_codex = *host == credentialstore::Host::kCodex;

  mcpserver::Config config;
  config.host = *host;
  config.cli_version = build.version;
  config.plugin_version = build.plugin_version;
  config.server_url = *server_url;
  config.app_origin = profile->app_origin;
  config.protocol_version = build.protocol_version;
  config.credential_store = *store;
  config.daemon_runner = ConfiguredWatchDaemonRunnerForServer(
      {*host, *store, *server_url, app_directory, directories->legacy_app_directory, profile->app_origin,
       profile->native_notification_available, notifier_sha256});
  config.native_notification_controller = ConfiguredNativeNotificationController(
      *host, *server_url, tools_app_directory, directories->legacy_app_directory, *store,
      profile->native_notification_available, notifier_sha256);
  if (!is_codex) {
    auto working_directory = platform::WorkingDirectory();
    if (working_directory.ok()) config.workspace_root = *working_directory;
  }
  if (!tools_app_directory.empty()) {
    config.managed_publish_root = platform::NativePolicy().Join({tools_app_directory, "managed-publish"});
  }
  config.device_name = MCPDeviceName(*host);

  // One HTTP client with a 10 s time-out serves both resolvers.
  apiclient::HTTPClient resolver_http;
  resolver_http.timeout = std::chrono::seconds(10);
  VersionSettings versions{std::string(build.version), std::string(build.plugin_version),
                           std::string(build.protocol_version)};
  std::shared_ptr<credentialstore::Store> shared_store = *store;
  const std::string origin = *server_url;
  const std::string process_root = config.workspace_root;
  config.resolve_state = [=](const base::Context& call_ctx) {
    return ResolveMCPRuntimeState(call_ctx, *shared_store, origin, process_root, resolver_http, versions);
  };
  config.resolve_workspace_state = [=](const base::Context& call_ctx, const std::string& root) {
    return ResolveMCPRuntimeState(call_ctx, *shared_store, origin, root, resolver_http, versions);
  };

  // A person who starts the server at a terminal is told what it waits for; a host's pipe is not.
  if (platform::StdinIsTerminal()) {
    err << "artifact mcp 正在等待 MCP 宿主（DudoRazed 或 Codex）经标准输入输出连接；按 "
        << platform::EndOfInputKeys() << " 结束。\n" << std::flush;
  }
  base::Status served = mcpserver::Run(ctx, std::move(config));
  if (!served.ok()) {
    const bool interrupted = ctx.Done() && base::IsContextError(served.error());
    err << kMCPStoppedLine << (interrupted ? kMCPInterrupted : served.error().message()) << "\n";
    return 1;
  }
  return 0;
}

int RunCommandLine(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out,
                   std::ostream& err, const std::string& notifier_sha256) {
  auto profile = buildinfo::ResolveRuntimeProfile("dudorazed");
  if (!profile.ok()) {
    err << kCLIProfileLine;
    return 2;
  }
  std::shared_ptr<credentialstore::OnDemandSystemBackend> backend =
      credentialstore::SystemBackendOnDemand(credentialstore::OptionsInterruptedBy(ctx));
  auto store = credentialstore::ForLocalProfile(profile->local_host_profile, backend);
  if (!store.ok()) {
    err << kCLILocalProfileLine;
    return 2;
  }
  const buildinfo::Settings& build = buildinfo::Current();
  std::shared_ptr<RunnerAdapter> runner;
  std::string app_directory;
  if (profile->local_host_profile != credentialstore::LocalProfile::kDudorazed) {
    auto directory = watchdaemon::AppDirectoryForLocalProfile(profile->local_host_profile);
    if (directory.ok()) {
      app_directory = *directory;
    } else {
      runner = std::make_shared<RunnerAdapter>(daemonruntime::Disabled());
    }
  }
  if (runner == nullptr) {
    // The foreground watch's daemon speaks to the server the other commands use, the development
    // override included, under the same rule as the MCP server's; an override refused is not
    // quietly replaced by another service.
    auto server_url = ResolveMCPServerURL(std::string(build.version), profile->server_url,
                                          profile->allow_development_server_override, platform::ProcessEnvLookup());
    runner = server_url.ok() ? ConfiguredWatchDaemonRunnerForServer(
                                   {credentialstore::Host::kDudorazed, *store, *server_url, app_directory, "",
                                    profile->app_origin, profile->native_notification_available, notifier_sha256})
                             : std::make_shared<RunnerAdapter>(daemonruntime::Disabled(watchdaemon::kErrServerRefused));
  }
  cli::Config config;
  config.version = build.version;
  config.commit = build.commit;
  config.build_date = build.build_date;
  config.server_url = profile->server_url;
  config.allow_server_override = profile->allow_development_server_override && buildinfo::IsDevelopmentBuild();
  config.credential_store = *store;
  config.credential_placement = [backend] { return backend->Where(); };
  config.credential_inspection = [ctx] {
    return credentialstore::InspectSystemBackend(credentialstore::OptionsInterruptedBy(ctx));
  };
  config.watch_daemon_runner = runner;
  config.stderr_is_terminal = platform::StderrIsTerminal();
  config.stdin_is_terminal = platform::StdinIsTerminal();
  return cli::Run(ctx, args, out, err, std::move(config));
}

}  // namespace

base::Result<credentialstore::Host> ParseMCPHost(const std::vector<std::string>& args) {
  if (args.size() == 1) return credentialstore::Host::kDudorazed;
  if (args.size() == 3 && args[1] == "--host") {
    if (args[2] == "dudorazed") return credentialstore::Host::kDudorazed;
    if (args[2] == "codex") return credentialstore::Host::kCodex;
  }
  return base::Error(credentialstore::kErrInvalidHost);
}

base::Result<std::string> ResolveMCPServerURL(const std::string& version, const std::string& configured,
                                              bool allow_override, const platform::EnvLookup& env) {
  if (!allow_override || !buildinfo::IsDevelopmentVersion(version)) return configured;
  auto value = env("RIZIZIRU_ZEZ_AZA");
  if (!value.has_value() || value->empty()) return configured;
  // The rule is applied to the base URL the client will build from the value (trimmed and
  // normalised), not to the raw text: a value only the client can read must not slip past it.
  auto base_url = serverurl::Parse(*value);
  if (!base_url.ok()) return *value;  // the client refuses it before sending anything
  if (!serverurl::CarriesCredentialsSafely(*base_url)) return base::Error(kErrInsecureOverride);
  return *value;
}

int Main(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
         const platform::EnvLookup& env, std::string_view notifier_sha256) {
  const std::string sha256(notifier_sha256);
  if (!args.empty() && args.front() == "mcp") return RunMCP(ctx, args, err, env, sha256);
  return RunCommandLine(ctx, args, out, err, sha256);
}

}  // namespace startup
