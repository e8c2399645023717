/*
 * Answers one request to the launch endpoint, either with a fixed success or with the single 403
 * refusal. Handler::New checks the configuration and makes the token verifier before a Handler can
 * exist. Serve checks the target and Host, then sends a POST to Launch and an OPTIONS to
 * Preflight. Launch narrows the request in steps: headers, body, token, claims, nonce, and only
 * then the resolver and the launcher, run through TaskStarts. A step that fails goes through
 * Reject, which tells the reason to the diagnostic hook and keeps it out of the answer.
 */
#include "loopback/handler.h"

#include <functional>
#include <optional>
#include <string>

#include "jsonio/jsonio.h"

namespace loopback {
namespace {

constexpr std::string_view kLaunchPath = "/v1/launch";
constexpr std::string_view kRefusalBody = R"({"code":"request_rejected"})";
constexpr std::string_view kLaunchedBody = R"({"status":"launched"})";
constexpr std::string_view kJSON = "application/json";
constexpr int kMinPort = 1024;
constexpr int kMaxPort = 65535;

// Exactly one line of the header, with exactly this value.
bool ExactHeader(const HttpRequest& request, std::string_view name, std::string_view value) {
  // A missing header gives no value and a repeated one gives two, so both fail, even when the
  // repeated lines agree.
  auto values = request.Values(name);
  return values.size() == 1 && values.front() == value;
}

// A header with an empty value counts as present: a bare "Cookie:" line is enough for a refusal.
bool HeaderPresent(const HttpRequest& request, std::string_view name) { return !request.Values(name).empty(); }

HttpResponse WithSecurityHeaders(HttpResponse response) {
  response.headers.insert(response.headers.begin(),
                          {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});
  return response;
}

// The token of a body that is one object whose only member is a non-empty "capability" string.
std::optional<std::string> CapabilityOf(const HttpRequest& request) {
  // An over-limit request carries an empty body because none of it was read, so there is nothing
  // to parse.
  if (request.body_over_limit) return std::nullopt;
  jsonio::ReadOptions options;
  // This is the default limit of 8192 bytes, not the one in Config::wire; raising only that one
  // leaves this bound as it is.
  options.max_bytes = WireLimits{}.max_body_bytes;
  options.invalid_utf8 = jsonio::InvalidUtf8::kRefuse;
  auto value = jsonio::Parse(request.body, options);
  // Extra members are refused, not ignored: {"capability":"t","x":1} has two members and gives no
  // token. The size check also makes front() below valid.
  if (!value.ok() || !value->is_object() || value->members().size() != 1) return std::nullopt;
  const jsonio::Member& member = value->members().front();
  if (member.key != "capability" || !member.value.is_string() || member.value.string_value().empty()) {
    return std::nullopt;
  }
  return member.value.string_value();
}

// Whom the launches that wait for their task's start are told to (tests only).
std::function<void()> WaitsForStart([[maybe_unused]] const Config& config) {
#if defined(MORVANE_TEST_HOOKS)
  return config.waits_for_start;
#else
  // The hook's field exists in Config only under the same macro, so this branch must not name it.
  return {};
#endif
}

}  // namespace

base::Result<std::unique_ptr<Handler>> Handler::New(const Config& config, int port) {
  if (port < kMinPort || port > kMaxPort || config.user_id.IsNil() || config.installation_id.IsNil() ||
      config.boot_id.IsNil() || config.bindings == nullptr || config.launcher == nullptr) {
    return kErrInvalidHandlerConfiguration;
  }
  auto verifier = launchcap::Verifier::New(
      {config.server_origin, config.app_origin, config.user_id, config.keyring, config.clock});
  if (!verifier.ok()) return kErrInvalidVerifierConfiguration;
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<Handler>(new Handler(config, port, std::move(*verifier)));
}

Handler::Handler(const Config& config, int port, launchcap::Verifier verifier)
    : authority_("127.0.0.1:" + std::to_string(port)),
      app_origin_(config.app_origin),
      server_origin_(config.server_origin),
      user_id_(config.user_id),
      installation_id_(config.installation_id),
      boot_id_(config.boot_id),
      verifier_(std::move(verifier)),
      bindings_(config.bindings),
      launcher_(config.launcher),
      clock_(config.clock != nullptr ? *config.clock : base::SystemClock()),
      diagnose_(config.diagnose),
      starts_(WaitsForStart(config)) {}

HttpResponse Handler::Serve(const base::Context& ctx, const HttpRequest& request) {
  // The raw target is compared, so "/v1/launch?x=1" is refused. Host must be the literal address
  // and port: a page that reaches this port through another host name, "localhost" included, gets
  // no further.
  if (request.target != kLaunchPath || !ExactHeader(request, "Host", authority_)) return Reject(kRejectTransport);
  if (MayWait(request)) return Launch(ctx, request);
  if (request.method == "OPTIONS") return Preflight(request);
  return Reject(kRejectTransport);
}

bool Handler::MayWait(const HttpRequest& request) { return request.target == kLaunchPath && request.method == "POST"; }

HttpResponse Handler::Reject(std::string_view reason) const {
  if (diagnose_) diagnose_(reason);
  // No Access-Control-Allow-Origin is set here, so a browser does not let a page of another origin
  // read the refusal.
  return WithSecurityHeaders({403, {{"Content-Type", std::string(kJSON)}}, std::string(kRefusalBody)});
}

HttpResponse Handler::Preflight(const HttpRequest& request) const {
  // Values are compared byte for byte. Browsers list the requested header names in lower case, so
  // "Content-Type" as the value would fail.
  const bool allowed = ExactHeader(request, "Origin", app_origin_) &&
                       ExactHeader(request, "Access-Control-Request-Method", "POST") &&
                       ExactHeader(request, "Access-Control-Request-Headers", "content-type") &&
                       ExactHeader(request, "Access-Control-Request-Private-Network", "true");
  for (std::string_view forbidden : {"Cookie", "Authorization", "Content-Type", "Content-Encoding"}) {
    if (HeaderPresent(request, forbidden)) return Reject(kRejectTransport);
  }
  // The flag is checked beside the body because an over-limit request also has an empty body.
  if (!allowed || !request.body.empty() || request.body_over_limit) return Reject(kRejectTransport);
  return WithSecurityHeaders({204,
                              {{"Access-Control-Allow-Origin", app_origin_},
                               {"Access-Control-Allow-Methods", "POST"},
                               {"Access-Control-Allow-Headers", "content-type"},
                               {"Access-Control-Allow-Private-Network", "true"},
                               {"Access-Control-Max-Age", "60"},
                               {"Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers"}},
                              ""});
}

HttpResponse Handler::Launch(const base::Context& ctx, const HttpRequest& request) {
  // Nothing ties this POST to an earlier preflight, and a client other than a browser may send
  // none, so the origin is checked again here.
  if (!ExactHeader(request, "Origin", app_origin_) || !ExactHeader(request, "Content-Type", kJSON)) {
    return Reject(kRejectTransport);
  }
  for (std::string_view forbidden : {"Content-Encoding", "Cookie", "Authorization"}) {
    if (HeaderPresent(request, forbidden)) return Reject(kRejectTransport);
  }
  std::optional<std::string> token = CapabilityOf(request);
  if (!token) return Reject(kRejectTransport);

  auto capability = verifier_.Verify(*token);
  if (!capability.ok()) return Reject(kRejectCapability);
  const launchcap::Capability& c = *capability;
  // A token that verifies may still name another installation or another run. Comparing its claims
  // before the nonce is consumed means that a token refused here uses up no nonce.
  if (c.server_origin != server_origin_ || c.app_origin != app_origin_ || c.user_id != user_id_ ||
      c.installation_id != installation_id_ || c.boot_id != boot_id_ || c.action != launchcap::kActionLaunchHost ||
      !launchcap::ValidHost(c.host)) {
    return Reject(kRejectCapability);
  }
  // Spent before anything else can fail, so a token whose launch fails is not good for a retry.
  if (!nonces_.Consume(c.nonce, clock_.Now()).ok()) return Reject(kRejectCapability);

  const BindingKey key{c.server_origin, c.team_id, c.task_public_id, c.user_id, c.installation_id};
  // The lambda borrows ctx, key and c from this frame, so it must not be called after Run returns.
  // An empty outcome means the host was started; otherwise it holds the reason for Reject.
  const TaskStarts::Outcome refused = starts_.Run(ctx, key, c.host, [&]() -> TaskStarts::Outcome {
    auto binding = bindings_->ResolveBinding(ctx, key);
    // The resolver's answer must be for the very key that was asked, so a root bound to another
    // task never reaches the launcher.
    if (!binding.ok() || binding->key != key || binding->root.empty()) return kRejectBinding;
    if (!launcher_->LaunchHost(ctx, {*binding, c.host}).ok()) return kRejectLaunch;
    return std::nullopt;
  });
  if (refused) return Reject(*refused);
  return WithSecurityHeaders(
      {200, {{"Access-Control-Allow-Origin", app_origin_}, {"Content-Type", std::string(kJSON)}}, std::string(kLaunchedBody)});
}

}  // namespace loopback
