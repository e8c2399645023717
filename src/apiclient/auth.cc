// Device login and workspace authorization: begin, poll and cancel of both grants, and the check
// whether a workspace is authorized. All answers are read with the bounded lenient reader and
// errors with the envelope decoder.
#include <algorithm>
#include <array>

#include "apiclient/client.h"
#include "apiclient/identifiers.h"
#include "apiclient/readers.h"
#include "apiclient/text_rules.h"
#include "encoding/percent.h"
#include "jsonio/object_reader.h"
#include "jsonio/value.h"
#include "unicode/unicode.h"
#include "url/url.h"

namespace apiclient {
namespace {

using internal::kMaxAuthResponseBytes;

// Matched byte for byte by BeginDeviceAuthorization, so "Codex" is refused before anything is
// sent.
constexpr std::array<std::string_view, 4> kAgentTypes = {"dudorazed", "codex", "generic", "companion"};

// The longest poll interval whose count of nanoseconds fits: callers wait on it at that grain,
// and a longer one would overflow there.
constexpr std::int64_t kMaxPollIntervalSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count();

const char* kDeviceInput = "invalid device authorization input";
const char* kDeviceResponse = "invalid device authorization response";
const char* kWorkspaceInput = "invalid workspace authorization input";
const char* kWorkspaceResponse = "invalid workspace authorization response";
const char* kPendingResponse = "invalid authorization pending response";
const char* kInstallationResponse = "invalid installation credential response";

// Both grants share this body for poll and cancel; only the name of the secret's key differs.
// public_id is set first to keep the key order that auth_records.h lists.
jsonio::Value GrantBody(const char* secret_key, std::string_view public_id, std::string_view secret) {
  jsonio::Value body = jsonio::Value::EmptyObject();
  body.Set("public_id", jsonio::Value::String(public_id));
  body.Set(secret_key, jsonio::Value::String(secret));
  return body;
}

// The only accepted verification URL: the base URL's scheme and host, no user, query or
// fragment, and the path <base path>/<page>/<public id>, so a browser opened on it can only land
// on the service's own pages.
bool ValidVerificationURL(std::string_view base_url, std::string_view given, std::string_view page,
                          std::string_view public_id) {
  auto base = url::Parse(base_url);
  auto target = url::Parse(given);
  if (!base.ok() || !target.ok()) return false;
  // Schemes match without regard to ASCII case, so HTTPS and https are equal, but the host has to
  // match exactly.
  if (!unicode::EqualFoldASCII(target->scheme, base->scheme) || target->host != base->host) return false;
  // The two force flags are tested beside the empty strings, so a target with either flag set is
  // refused even when its query and fragment hold no text.
  if (target->user.has_value() || !target->raw_query.empty() || target->force_query || !target->fragment.empty() ||
      target->force_fragment) {
    return false;
  }
  // Trailing slashes are cut because page brings its own leading one: base path /app/ becomes
  // /app, and with page /activate/ and id x the target path has to be /app/activate/x. A base path
  // of / becomes empty. Both sides are compared in escaped form.
  std::string prefix = base->EscapedPath();
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return target->EscapedPath() == prefix + std::string(page) + std::string(public_id);
}

// The common part of both begin answers.
struct BeginAnswer {
  std::string public_id;
  std::string secret;
  std::string verification_url;
  timestamp::Timestamp expires_at;
  std::chrono::seconds poll_interval{0};
};

// Returns false for a body that cannot be read, a time that does not parse or an interval out of
// range; out may then be partly filled and must not be used. Empty ids and secrets and the URL are
// not judged here: each begin method checks them after a true result, by the rules of its own
// grant.
bool ReadBeginAnswer(const TransportResponse& response, const char* secret_key, BeginAnswer& out) {
  auto value = internal::DecodeBoundedJSON(response.body);
  if (!value.ok()) return false;
  std::string expires_at;
  std::int64_t interval = 0;
  jsonio::ObjectReader reader(*value, jsonio::UndeclaredKeys::kIgnore);
  reader.String("public_id", out.public_id)
      .String(secret_key, out.secret)
      .String("verification_url", out.verification_url)
      .String("expires_at", expires_at)
      .Int64("poll_interval_seconds", interval);
  if (!reader.Finish().ok()) return false;
  auto parsed = timestamp::Timestamp::Parse(expires_at);
  // Accepts 1 second up to kMaxPollIntervalSeconds, which is 9,223,372,036 with 64-bit
  // nanoseconds. Zero and negative values are refused, since a caller waiting that long between
  // polls would not wait at all.
  if (!parsed.ok() || interval <= 0 || interval > kMaxPollIntervalSeconds) return false;
  out.expires_at = *parsed;
  out.poll_interval = std::chrono::seconds(interval);
  return true;
}

// The 202 answer of either poll.
base::Error PendingOrInvalid(const TransportResponse& response) {
  auto value = internal::DecodeBoundedJSON(response.body);
  std::string status;
  if (value.ok()) {
    jsonio::ObjectReader reader(*value, jsonio::UndeclaredKeys::kIgnore);
    reader.String("status", status);
    // Every path through here yields an error, so a 202 never counts as a completed grant. Only
    // this exact status gives the error PollAgain looks for; unreadable JSON or another status
    // falls through to the invalid-answer error.
    if (reader.Finish().ok() && status == "authorization_pending") return base::Error(kAuthorizationPending);
  }
  return base::Error::New(kPendingResponse);
}

// Applied to the begin answer as well as to the arguments of poll and cancel, so a grant that
// BeginWorkspaceAuthorization returned is one the later calls accept.
bool ValidWorkspaceGrant(std::string_view public_id, std::string_view secret) {
  return internal::ValidWorkspaceAuthorizationID(public_id) && internal::ValidWorkspaceSecret(secret);
}

}  // namespace

// The result is never empty, which BeginDeviceAuthorization demands of device_name: "  Laptop "
// gives "Laptop", and a name of blanks gives the default.
std::string DeviceNameOrDefault(std::string_view configured) {
  std::string_view trimmed = unicode::TrimSpace(configured);
  return std::string(trimmed.empty() ? kDefaultDeviceName : trimmed);
}

// A failed exchange is worth another poll because the grant may still be waiting at the service.
// An ended context is not reported as such a failure, since SendSignIn returns the context's own
// error before it would report kRequestFailed.
bool PollAgain(const base::Error& error) { return error.Is(kAuthorizationPending) || error.Is(kRequestFailed); }

base::Result<DeviceAuthorization> Client::BeginDeviceAuthorization(const base::Context& ctx,
                                                                   const BeginDeviceInput& input) const {
  bool agent_known = std::find(kAgentTypes.begin(), kAgentTypes.end(), input.agent_type) != kAgentTypes.end();
  // All input is checked before the request is built, so a refused call leaves the service
  // untouched. A name with outer white space is refused, not repaired; DeviceNameOrDefault does
  // the trimming.
  if (input.device_id.IsNil() || input.device_name.empty() ||
      !internal::IsTrimmed(input.device_name) || !agent_known) {
    return base::Error::New(kDeviceInput);
  }
  jsonio::Value body = jsonio::Value::EmptyObject();
  body.Set("device_id", jsonio::Value::String(input.device_id.String()));
  body.Set("device_name", jsonio::Value::String(input.device_name));
  body.Set("agent_type", jsonio::Value::String(input.agent_type));
  ASSIGN_OR_RETURN(TransportResponse response, PostJSON(ctx, "/api/device/authorizations", body, kMaxAuthResponseBytes));
  if (response.status != 201) return internal::DecodeAPIError(response);
  BeginAnswer answer;
  // ReadBeginAnswer has to come first, as the other tests look at the fields it fills. The id and
  // secret only need to be non-empty here, but the URL must end in this very public id, which ties
  // the page to be opened to the grant that will be polled.
  if (!ReadBeginAnswer(response, "device_secret", answer) || answer.public_id.empty() || answer.secret.empty() ||
      !ValidVerificationURL(base_url_, answer.verification_url, "/activate/", answer.public_id)) {
    return base::Error::New(kDeviceResponse);
  }
  return DeviceAuthorization{answer.public_id, answer.secret, answer.verification_url, answer.expires_at,
                             answer.poll_interval};
}

base::Result<Installation> Client::PollDeviceAuthorization(const base::Context& ctx, std::string_view public_id,
                                                           std::string_view device_secret) const {
  if (public_id.empty() || device_secret.empty()) return base::Error::New(kDeviceInput);
  ASSIGN_OR_RETURN(TransportResponse response,
                   PostJSON(ctx, "/api/device/token", GrantBody("device_secret", public_id, device_secret),
                            kMaxAuthResponseBytes));
  // 202 is tested before the general error branch because a pending login has its own error, on
  // which the caller can keep polling.
  if (response.status == 202) return PendingOrInvalid(response);
  if (response.status != 200) return internal::DecodeAPIError(response);
  auto value = internal::DecodeBoundedJSON(response.body);
  if (!value.ok()) return base::Error::New(kInstallationResponse);
  std::string installation_id, user_id;
  Installation out;
  jsonio::ObjectReader reader(*value, jsonio::UndeclaredKeys::kIgnore);
  reader.String("installation_id", installation_id).String("user_id", user_id).String("credential", out.credential);
  auto parsed_installation = uuid::Parse(installation_id);
  auto parsed_user = uuid::Parse(user_id);
  // The reader's verdict and both UUIDs are judged together, so one bad member refuses the whole
  // answer with the same error. In each pair ok() stands before IsNil() because a failed parse
  // holds no UUID to look at.
  if (!reader.Finish().ok() || !parsed_installation.ok() || parsed_installation->IsNil() || !parsed_user.ok() ||
      parsed_user->IsNil() || !internal::ValidInstallationCredential(out.credential)) {
    return base::Error::New(kInstallationResponse);
  }
  out.installation_id = *parsed_installation;
  out.user_id = *parsed_user;
  return out;
}

base::Status Client::CancelDeviceAuthorization(const base::Context& ctx, std::string_view public_id,
                                               std::string_view device_secret) const {
  if (public_id.empty() || device_secret.empty()) return base::Error::New(kDeviceInput);
  ASSIGN_OR_RETURN(TransportResponse response,
                   PostJSON(ctx, "/api/device/cancel", GrantBody("device_secret", public_id, device_secret),
                            kMaxAuthResponseBytes));
  if (response.status != 204) return internal::DecodeAPIError(response);
  return base::Ok();
}

base::Result<bool> Client::WorkspaceAuthorized(const base::Context& ctx, std::string_view workspace_fingerprint) const {
  // A missing bearer has to be caught here, since Authorize would leave the header out without
  // reporting an error.
  if (bearer_.empty() || !internal::IsLowerHexDigest(workspace_fingerprint)) return base::Error::New(kWorkspaceInput);
  TransportRequest request =
      NewRequest("GET", "/api/workspace-authorizations/current?workspace_fingerprint=" +
                            encoding::QueryEscape(workspace_fingerprint),
                 kMaxAuthResponseBytes);
  request.headers = {{"Accept", "application/json"}};
  Authorize(request);
  ASSIGN_OR_RETURN(TransportResponse response, SendSignIn(ctx, request));
  if (response.status != 200) return internal::DecodeAPIError(response);
  auto value = internal::DecodeBoundedJSON(response.body);
  if (!value.ok()) return base::Error::New(kWorkspaceResponse);
  // Starts as false, so an answer that passes the reader without setting it does not count as
  // authorized.
  bool authorized = false;
  jsonio::ObjectReader reader(*value, jsonio::UndeclaredKeys::kIgnore);
  reader.Bool("authorized", authorized);
  if (!reader.Finish().ok()) return base::Error::New(kWorkspaceResponse);
  return authorized;
}

base::Result<WorkspaceAuthorization> Client::BeginWorkspaceAuthorization(
    const base::Context& ctx, const BeginWorkspaceAuthorizationInput& input) const {
  // Unlike the device login, this grant starts from a client that already has a credential, so a
  // bearer is demanded beside a trimmed label and a lower-case hex digest.
  if (bearer_.empty() || input.workspace_label.empty() || !internal::IsTrimmed(input.workspace_label) ||
      !internal::IsLowerHexDigest(input.workspace_fingerprint)) {
    return base::Error::New(kWorkspaceInput);
  }
  jsonio::Value body = jsonio::Value::EmptyObject();
  body.Set("workspace_label", jsonio::Value::String(input.workspace_label));
  body.Set("workspace_fingerprint", jsonio::Value::String(input.workspace_fingerprint));
  ASSIGN_OR_RETURN(TransportResponse response,
                   PostJSON(ctx, "/api/workspace-authorizations", body, kMaxAuthResponseBytes));
  if (response.status != 201) return internal::DecodeAPIError(response);
  BeginAnswer answer;
  if (!ReadBeginAnswer(response, "workspace_secret", answer) || !ValidWorkspaceGrant(answer.public_id, answer.secret) ||
      !ValidVerificationURL(base_url_, answer.verification_url, "/authorize-workspace/", answer.public_id)) {
    return base::Error::New(kWorkspaceResponse);
  }
  return WorkspaceAuthorization{answer.public_id, answer.secret, answer.verification_url, answer.expires_at,
                                answer.poll_interval};
}

base::Status Client::PollWorkspaceAuthorization(const base::Context& ctx, std::string_view public_id,
                                                std::string_view workspace_secret) const {
  if (!ValidWorkspaceGrant(public_id, workspace_secret)) return base::Error::New(kWorkspaceInput);
  ASSIGN_OR_RETURN(TransportResponse response,
                   PostJSON(ctx, "/api/workspace-authorizations/token",
                            GrantBody("workspace_secret", public_id, workspace_secret), kMaxAuthResponseBytes));
  if (response.status == 202) return PendingOrInvalid(response);
  if (response.status != 200) return internal::DecodeAPIError(response);
  auto value = internal::DecodeBoundedJSON(response.body);
  std::string status;
  if (value.ok()) {
    jsonio::ObjectReader reader(*value, jsonio::UndeclaredKeys::kIgnore);
    reader.String("status", status);
    // A 200 alone is not enough: the body has to say "authorized". Success carries no data, unlike
    // the device poll, which returns a credential.
    if (reader.Finish().ok() && status == "authorized") return base::Ok();
  }
  return base::Error::New(kWorkspaceResponse);
}

base::Status Client::CancelWorkspaceAuthorization(const base::Context& ctx, std::string_view public_id,
                                                  std::string_view workspace_secret) const {
  if (!ValidWorkspaceGrant(public_id, workspace_secret)) return base::Error::New(kWorkspaceInput);
  ASSIGN_OR_RETURN(TransportResponse response,
                   PostJSON(ctx, "/api/workspace-authorizations/cancel",
                            GrantBody("workspace_secret", public_id, workspace_secret), kMaxAuthResponseBytes));
  // Only 204 counts as cancelled; even a 200 is handed to the error decoder.
  if (response.status != 204) return internal::DecodeAPIError(response);
  return base::Ok();
}

}  // namespace apiclient
