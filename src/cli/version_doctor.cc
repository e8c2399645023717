// `version` prints the build's version, commit and date; `doctor` checks, without credentials,
// that the service answers its health check with the contract this program speaks, and tells
// where this user's credential records are when a person would look for them elsewhere. The other
// commands name, with the same check, why the service gave them no answer.
#include <chrono>
#include <optional>

#include "apiclient/client.h"
#include "apiclient/errors.h"
#include "apiclient/transport.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "credentialstore/system_backend.h"
#include "jsonio/write.h"
#include "serverurl/serverurl.h"

namespace cli {
namespace {

constexpr std::string_view kHealthStatus = "ok";
constexpr std::string_view kHealthService = "davudozo-vedizu";
constexpr std::string_view kHealthContract = "v1alpha1";

// A health check that got no answer is "server_unreachable"; one the server answered with another
// status than 200 "server_unavailable"; one whose answer does not read "server_contract_mismatch".
std::string_view HealthFailure(const base::Error& error) {
  if (error.Is(apiclient::kTransportFailed) || base::IsContextError(error)) return "server_unreachable";
  if (error.As<apiclient::APIError>() != nullptr) return "server_unavailable";
  return "server_contract_mismatch";
}

std::string NormalizedBuildValue(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

// JSON keys, in this order: "ok", "cli_version", "server_url", "server" (left out when absent),
// "error" (left out when empty).
struct DoctorResult {
  bool ok = false;
  std::string cli_version;
  std::string server_url;
  std::optional<apiclient::HealthResponse> server;
  std::string error;
};

std::string EncodeDoctorResult(const DoctorResult& r) {
  jsonio::Writer w(jsonio::Escaping::kHtmlSafe);
  w.BeginObject().Key("ok").Bool(r.ok).Key("cli_version").String(r.cli_version).Key("server_url").String(r.server_url);
  if (r.server) {
    w.Key("server")
        .BeginObject()
        .Key("status").String(r.server->status)
        .Key("service").String(r.server->service)
        .Key("version").String(r.server->version)
        .Key("contract_version").String(r.server->contract_version)
        .EndObject();
  }
  if (!r.error.empty()) w.Key("error").String(r.error);
  w.EndObject();
  auto json = std::move(w).Finish();
  return json.ok() ? *json : std::string();
}

int WriteDoctorResult(std::ostream& out, std::ostream& err, bool json, const DoctorResult& result,
                      const std::optional<std::string>& diagnostic) {
  if (json) {
    if (!WriteJSONLine(out, EncodeDoctorResult(result))) {
      err << "输出诊断结果失败：" << kWriteFailed << "\n";
      return 1;
    }
  } else if (result.ok) {
    out << "Voraveva Server 可用：" << result.server_url << "（" << result.server->version << "）\n";
  } else {
    err << "Voraveva Server 检查失败：" << result.error << "\n";
  }
  if (diagnostic) {
    err << "诊断详情：" << *diagnostic << "\n";
    return 1;
  }
  return 0;
}

// Where the credential records are, when that is worth a person's notice: in the owner-only files
// while a Secret Service answers (on standard output), or in a Secret Service this process cannot
// reach or whose keyring is locked (on standard error, with what to do). Text only: the JSON
// result is the service's check.
void WriteCredentialPlacement(std::ostream& out, std::ostream& err, bool json, const Config& config) {
  if (json || !config.credential_inspection) return;
  auto placement = config.credential_inspection();
  if (!placement.ok()) return;
  if (placement->unavailable.has_value()) {
    err << "本机凭据存储不可用：" << CredentialStoreCause(*placement->unavailable) << "\n";
    return;
  }
  if (std::string line = CredentialPlacementLine(*placement, /*just_saved=*/false); !line.empty()) out << line << "\n";
}

int CheckServer(const base::Context& ctx, const std::string& server, bool json, std::chrono::nanoseconds timeout,
                std::ostream& out, std::ostream& err, const Config& config) {
  const std::string address = LoginServerURL(server, config);
  DoctorResult result;
  result.cli_version = NormalizedBuildValue(config.version, "dev");
  result.server_url = serverurl::ForDisplay(address);
  auto client = apiclient::Client::New(address, config.http_client.value_or(apiclient::HTTPClient{}));
  if (!client.ok()) {
    result.error = "invalid_server_url";
    return WriteDoctorResult(out, err, json, result, client.error().message());
  }
  auto health = client->Health(ctx.WithTimeout(std::chrono::duration_cast<base::Context::Clock::duration>(timeout)));
  if (!health.ok()) {
    result.error = std::string(HealthFailure(health.error()));
    return WriteDoctorResult(out, err, json, result, health.error().message());
  }
  result.server = *health;
  if (health->status == kHealthStatus && health->service == kHealthService &&
      health->contract_version == kHealthContract) {
    result.ok = true;
    return WriteDoctorResult(out, err, json, result, std::nullopt);
  }
  result.error = "server_contract_mismatch";
  return WriteDoctorResult(out, err, json, result, "unexpected health contract");
}

}  // namespace

std::string HealthCheckFailure(const base::Context& ctx, const apiclient::Client& client) {
  if (ctx.Done()) return "";
  auto health = client.Health(ctx.WithTimeout(kHealthCheckTimeout));
  return health.ok() || ctx.Done() ? std::string() : health.error().message();
}

std::string UnansweredServiceCause(const base::Context& ctx, const std::string& address, const Config& config) {
  auto client = apiclient::Client::New(address, config.http_client.value_or(apiclient::HTTPClient{}));
  if (!client.ok()) return "";
  std::string failure = HealthCheckFailure(ctx, *client);
  if (failure.empty()) return "";
  return failure + "（" + serverurl::ForDisplay(address) + "）";
}

int RunVersion(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Config& config) {
  bool json = false;
  FlagSet flags("version");
  flags.Bool("json", &json, "以 JSON 输出版本信息");
  if (!flags.Parse(args, err)) return 2;
  const std::string version = NormalizedBuildValue(config.version, "dev");
  const std::string commit = NormalizedBuildValue(config.commit, "unknown");
  const std::string build_date = NormalizedBuildValue(config.build_date, "unknown");
  if (!json) {
    out << "artifact " << version << " (" << commit << ", " << build_date << ")\n";
    return 0;
  }
  jsonio::Writer w(jsonio::Escaping::kHtmlSafe);
  w.BeginObject().Key("version").String(version).Key("commit").String(commit).Key("build_date").String(build_date);
  w.EndObject();
  if (!WriteJSONLine(out, std::move(w).Finish().value())) {
    err << "输出版本信息失败：" << kWriteFailed << "\n";
    return 1;
  }
  return 0;
}

int RunDoctor(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
              const Config& config) {
  std::string server;
  bool json = false;
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
  FlagSet flags("doctor");
  flags.Text("server", &server, "Voraveva Server 地址");
  flags.Bool("json", &json, "以 JSON 输出诊断结果");
  flags.Duration("timeout", &timeout, "健康检查超时", "5s");
  if (!flags.Parse(args, err)) return 2;
  if (timeout <= std::chrono::nanoseconds::zero()) {
    err << "timeout 必须大于 0\n";
    return 2;
  }
  if (!ServerOverrideAllowed(server, config, err)) return 2;

  const int code = CheckServer(ctx, server, json, timeout, out, err, config);
  WriteCredentialPlacement(out, err, json, config);
  return code;
}

}  // namespace cli
