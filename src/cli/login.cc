// `login`: the service's device authorization from a terminal. It begins an authorization, shows
// the verification address and opens it in the browser, polls until the person has decided, and
// stores the installation it receives where every other part of the program finds it. The device
// secret and the credential are never printed.
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "apiclient/client.h"
#include "apiclient/errors.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "serverurl/serverurl.h"

namespace cli {
namespace {

constexpr std::chrono::minutes kMaxLoginTimeout{15};
constexpr std::chrono::seconds kCancelTimeout{5};
constexpr std::string_view kAgentType = "generic";

struct LoginMessage {
  std::string_view code;
  std::string_view message;
};
// The service's codes of a refused poll; any other code, or a failure that is not the service's
// answer, is kLoginUnavailable.
constexpr std::array<LoginMessage, 5> kLoginMessages{{
    {"authorization_denied", "浏览器已拒绝本次登录"},
    {"authorization_expired", "登录授权已过期，请重新开始"},
    {"invalid_device_secret", "本次登录授权已失效，请重新开始"},
    {"authorization_replaced", "本机已开始新的登录，请使用最新页面继续"},
    {"authorization_unavailable", "本次登录授权已失效，请重新开始"},
}};
constexpr std::string_view kLoginUnavailable = "Morvane 登录暂时不可用";

std::string_view StableLoginError(const base::Error& error) {
  if (const auto* api = error.As<apiclient::APIError>()) {
    for (const LoginMessage& row : kLoginMessages) {
      if (row.code == api->code) return row.message;
    }
  }
  return kLoginUnavailable;
}

// Withdraws a started authorization under a deadline of its own (the login's context may be
// over), ignoring the outcome.
void CancelAuthorization(const apiclient::Client& client, const apiclient::DeviceAuthorization& authorization) {
  base::Context ctx = base::Context::Background().WithTimeout(kCancelTimeout);
  base::ConsumeError(client.CancelDeviceAuthorization(ctx, authorization.public_id, authorization.device_secret));
}

// Why an authorization could not begin, as doctor would tell it: the service's answer, or, when
// no answer came, what the health check meets at the same address.
std::string BeginFailure(const base::Context& ctx, const apiclient::Client& client, const base::Error& error) {
  if (!error.Is(apiclient::kRequestFailed)) return error.message();
  std::string health = HealthCheckFailure(ctx, client);
  return health.empty() ? error.message() : health;
}

// "剩余 M:SS" of the time left until `deadline`.
std::string Remaining(std::chrono::system_clock::duration left) {
  auto seconds = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(left).count());
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                static_cast<long long>(seconds % 60));
  return "仍在等待浏览器确认，剩余 " + std::string(text);
}

// Where the saved login is, when it is not where a person on this desktop would look for it.
void SayWhereTheLoginIsKept(std::ostream& out, const Config& config) {
  if (!config.credential_placement) return;
  auto placement = config.credential_placement();
  if (!placement.ok()) return;
  if (std::string line = CredentialPlacementLine(*placement, /*just_saved=*/true); !line.empty()) out << line << "\n";
}

}  // namespace

int RunLogin(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
             const Config& config) {
  std::string server;
  std::chrono::nanoseconds timeout = std::chrono::minutes(10);
  FlagSet flags("login");
  flags.Text("server", &server, "Voraveva Server 地址");
  flags.Duration("timeout", &timeout, "等待浏览器授权的最长时间", "10m");
  if (!flags.Parse(args, err)) return 2;
  if (timeout <= std::chrono::nanoseconds::zero() || timeout > kMaxLoginTimeout) {
    err << "timeout 必须大于 0 且不超过 15 分钟\n";
    return 2;
  }
  if (!ServerOverrideAllowed(server, config, err)) return 2;

  // The answer carries the installation credential: it never travels to a remote host in the clear.
  const std::string address = LoginServerURL(server, config);
  auto client = apiclient::Client::New(address, config.http_client.value_or(apiclient::HTTPClient{}));
  if (!client.ok() || !serverurl::CarriesCredentialsSafely(address)) {
    err << "Voraveva Server 地址无效\n";
    return 1;
  }

  const base::Clock& clock = *config.clock;
  const base::Context login_ctx = ctx.WithTimeout(std::chrono::duration_cast<base::Context::Clock::duration>(timeout));
  const auto login_deadline = clock.Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout);

  if (config.credential_store == nullptr) {
    err << "无法初始化本机安全凭据存储\n";
    return 1;
  }
  credentialstore::Store& store = *config.credential_store;
  auto device = store.DeviceID(login_ctx);
  // The person stopped the command while the store was still being reached.
  if (!device.ok() && login_ctx.Done() && base::IsContextError(device.error())) {
    err << "登录已取消或超时\n";
    return 1;
  }
  if (!device.ok()) {
    err << (device.error().Is(credentialstore::kErrUnsupported) ? "当前平台没有可用的系统安全凭据存储"
                                                                : "无法初始化本机安全凭据存储")
        << "\n";
    if (std::string cause = CredentialStoreCause(device.error()); !cause.empty()) {
      err << kDiagnosticPrefix << cause << "\n";
    }
    return 1;
  }

  auto begun = client->BeginDeviceAuthorization(
      login_ctx, {*device, apiclient::DeviceNameOrDefault(config.device_name), std::string(kAgentType)});
  if (!begun.ok()) {
    err << "无法开始 Morvane 登录\n"
        << kDiagnosticPrefix << BeginFailure(login_ctx, *client, begun.error()) << "（" << serverurl::ForDisplay(address)
        << "）\n";
    return 1;
  }
  auto expires_at = begun->expires_at.ToSystem();
  if (!expires_at.ok()) {
    CancelAuthorization(*client, *begun);
    err << "无法开始 Morvane 登录\n";
    return 1;
  }
  const apiclient::DeviceAuthorization& authorization = *begun;

  out << "请在浏览器中完成 Morvane 登录与授权：\n" << authorization.verification_url << "\n";
  out.flush();
  if (!config.open_url(login_ctx, authorization.verification_url).ok()) {
    out << "浏览器未能自动打开，请使用上面的地址继续。\n";
  }
  out << "正在等待浏览器确认...\n";
  out.flush();

  const auto poll_deadline = std::min(*expires_at, login_deadline);
  TerminalProgress progress(err, config.stderr_is_terminal);
  auto given_up = [&](std::string_view line) {
    progress.Clear();
    CancelAuthorization(*client, authorization);
    err << line << "\n";
    return 1;
  };
  while (clock.Now() < poll_deadline) {
    // The last wait ends at the deadline, so an authorization is never polled after it expired.
    auto wait = std::min<std::chrono::nanoseconds>(authorization.poll_interval, poll_deadline - clock.Now());
    if (!config.wait(login_ctx, wait).ok()) return given_up("登录已取消或超时");
    if (!(clock.Now() < poll_deadline)) break;
    auto polled = client->PollDeviceAuthorization(login_ctx, authorization.public_id, authorization.device_secret);
    if (!polled.ok()) {
      if (apiclient::PollAgain(polled.error())) {
        progress.Show(Remaining(poll_deadline - clock.Now()));
        continue;
      }
      // A poll cut short by an interrupt or the time-out is the command giving up, as in a wait.
      if (login_ctx.Done()) return given_up("登录已取消或超时");
      progress.Clear();
      err << StableLoginError(polled.error()) << "\n";
      return 1;
    }
    progress.Clear();
    base::Status saved = store.SaveInstallation(
        login_ctx, {*device, polled->installation_id, polled->user_id, polled->credential});
    if (!saved.ok()) {
      err << "授权已完成，但未能把登录写入" << CredentialStoreName(config) << "\n";
      if (std::string cause = CredentialStoreCause(saved.error()); !cause.empty()) {
        err << kDiagnosticPrefix << cause << "\n";
      }
      return 1;
    }
    out << "Morvane 登录完成。\n";
    SayWhereTheLoginIsKept(out, config);
    return 0;
  }
  return given_up("登录已超时，请重新开始");
}

}  // namespace cli
