// The dispatcher: fills the defaults of the configuration, picks the command by its first
// argument and chooses the server address every command shares.
#include "cli/cli.h"

#include <string_view>

#include "browseropen/browseropen.h"
#include "cli/commands.h"
#include "credentialstore/system_backend.h"

namespace cli {

const char kUsage[] =
    "用法：\n"
    "  artifact version [--json]\n"
    "  artifact doctor [--server URL] [--json] [--timeout 5s]\n"
    "  artifact login [--server URL] [--timeout 10m]\n"
    "  artifact pull [--workspace DIR] [--artifact SLUG] [--force] [--server URL] [--json]\n"
    "  artifact watch [--workspace DIR] [--foreground] [--enable-notifications|--disable-notifications] "
    "[--server URL] [--json]\n"
    "  artifact mcp [--host dudorazed|codex]  # 由 DudoRazed 或 Codex 以 stdio MCP server 方式启动\n"
    "\n"
    "确认式发布由 DudoRazed 经 artifact mcp 的 MCP 工具提供。\n"
    "独立 CLI 已提供安全 pull 与自动 watch；删除仍交给 DudoRazed 确认式发布。\n"
    "watch 默认请求已配置的操作系统后台服务管理器；未安装时安全失败。临时前台运行及目录确认使用 --foreground。\n";

namespace {

constexpr std::string_view kOverrideVariable = "RIZIZIRU_ZEZ_AZA";

// Fills only what is still empty, so anything the caller supplied wins. It works on Run's own copy
// of the configuration, and must run before a command is picked, since the commands read these
// fields.
void FillDefaults(const base::Context& ctx, Config& config) {
  if (!config.getenv) config.getenv = platform::ProcessEnvLookup();
  if (config.credential_store == nullptr) {
    // One backend is shared by the store and the placement closure, so Where() speaks of the very
    // backend the store uses. The closure's shared_ptr keeps it alive.
    std::shared_ptr<credentialstore::OnDemandSystemBackend> backend =
        credentialstore::SystemBackendOnDemand(credentialstore::OptionsInterruptedBy(ctx));
    auto store = credentialstore::ForLocalProfile(credentialstore::LocalProfile::kDudorazed, backend);
    // Without a store every command that needs one reports it unavailable.
    if (store.ok()) config.credential_store = *store;
    if (!config.credential_placement) config.credential_placement = [backend] { return backend->Where(); };
    if (!config.credential_inspection) {
      // The context is captured by value because the closure is called after this function has
      // returned. Inspection does not touch the shared backend above.
      config.credential_inspection = [ctx] {
        return credentialstore::InspectSystemBackend(credentialstore::OptionsInterruptedBy(ctx));
      };
    }
  }
  if (!config.open_url) {
    config.open_url = [](const base::Context& ctx, const std::string& url) { return browseropen::Open(ctx, url); };
  }
  if (!config.wait) config.wait = WaitFor;
  if (config.clock == nullptr) config.clock = &base::SystemClock();
}

}  // namespace

int Run(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        Config config) {
  FillDefaults(ctx, config);
  // Usage asked for goes to `out` with exit code 0; a missing or unknown command sends it to `err`
  // with 2.
  if (args.empty()) {
    err << kUsage;
    return 2;
  }
  const std::string& command = args.front();
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "-h" || command == "help" || command == "--help") {
    out << kUsage;
    return 0;
  }
  if (command == "version") return RunVersion(rest, out, err, config);
  if (command == "doctor") return RunDoctor(ctx, rest, out, err, config);
  if (command == "login") return RunLogin(ctx, rest, out, err, config);
  if (command == "pull") return RunPull(ctx, rest, out, err, config);
  if (command == "watch") return RunWatch(ctx, rest, out, err, config);
  err << "未知命令：" << command << "\n\n" << kUsage;
  return 2;
}

base::Status WaitFor(const base::Context& ctx, std::chrono::nanoseconds span) {
  // A true result means the context ended before the span did, and only then is its error read.
  if (ctx.WaitFor(std::chrono::duration_cast<base::Context::Clock::duration>(span))) return *ctx.Err();
  return base::Ok();
}

bool ServerOverrideAllowed(const std::string& explicit_server, const Config& config, std::ostream& err) {
  // An empty text counts as not given, so it passes in every build.
  if (explicit_server.empty() || config.allow_server_override) return true;
  err << "仅开发构建允许覆盖 Voraveva Server 地址\n";
  return false;
}

std::string LoginServerURL(const std::string& explicit_server, const Config& config) {
  // Without overrides the variable is not even read: it is ignored silently, while a non-empty
  // `--server` is refused aloud by ServerOverrideAllowed.
  if (config.allow_server_override) {
    if (!explicit_server.empty()) return explicit_server;
    // The lookup is tested first because calling an empty std::function throws. A variable that is
    // set but empty counts as unset and falls through to the configured origin.
    std::optional<std::string> variable = config.getenv ? config.getenv(kOverrideVariable) : std::nullopt;
    if (variable.has_value() && !variable->empty()) return *variable;
  }
  if (!config.server_url.empty()) return config.server_url;
  return std::string(config.allow_server_override ? kDevelopmentServerURL : kPlaceholderServerURL);
}

}  // namespace cli
