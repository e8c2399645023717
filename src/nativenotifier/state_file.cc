/*
 * Writes and reads the notifier's state record and classifies a present notifier against it.
 * Reading runs in layers: DecodeStateUnbound checks shape and fields, ValidateState adds the
 * expected identity, and ValidateStateForProfile adds the profile's release rule.
 * DecodeStateForProfile chains them for raw bytes, while ClassifyRuntimeState applies the last one
 * to a record already decoded. No file is opened here; callers pass bytes or records.
 */
#include <algorithm>

#include "jsonio/object_reader.h"
#include "jsonio/write.h"
#include "nativenotifier/errors.h"
#include "nativenotifier/identifiers.h"
#include "nativenotifier/release.h"
#include "nativenotifier/runtime_state.h"
#include "nativenotifier/state_file.h"
#include "nativenotifier/strict_json.h"

namespace nativenotifier {
namespace {

// The rules that hold without knowing the host: the identity need only be non-empty, and the
// release may have either form.
bool ValidUnbound(const State& s) {
  return s.schema == kStateSchema && s.enabled && !s.platform_identity.empty() && ValidRelease(s.helper_release) &&
         IsSha256Hex(s.helper_sha256) && s.ipc_protocol == 1;
}

bool KnownPlatform(std::string_view platform) { return platform == "windows" || platform == "macos"; }

}  // namespace

std::string EncodeState(const State& state) {
  jsonio::Writer w(jsonio::Escaping::kHtmlSafe);
  w.BeginObject().Key("schema").String(state.schema).Key("enabled").Bool(state.enabled);
  w.Key("platform_identity").String(state.platform_identity).Key("helper_release").String(state.helper_release);
  w.Key("helper_sha256").String(state.helper_sha256).Key("ipc_protocol").Int(state.ipc_protocol).EndObject();
  // A sequence of complete calls cannot fail.
  return std::move(w).Finish().value() + "\n";
}

base::Result<State> DecodeStateUnbound(std::string_view data) {
  if (data.ends_with('\n')) data.remove_suffix(1);
  if (data.empty()) return base::Error(kErrInvalidState);
  auto object = ParseStrictShape(data);
  if (!object.ok()) return base::Error(kErrInvalidState);
  State state;
  // A default State already carries a valid schema, `enabled` and protocol. They are reset to
  // invalid values so that a field the reader did not fill cannot pass ValidUnbound on its
  // default.
  state.schema.clear();
  state.enabled = false;
  state.ipc_protocol = 0;
  jsonio::ObjectReader r(*object, jsonio::UndeclaredKeys::kRefuse);
  r.String("schema", state.schema).Bool("enabled", state.enabled).String("platform_identity", state.platform_identity);
  r.String("helper_release", state.helper_release).String("helper_sha256", state.helper_sha256);
  r.Int64("ipc_protocol", state.ipc_protocol);
  if (!r.Finish().ok() || !ValidUnbound(state)) return base::Error(kErrInvalidState);
  return state;
}

base::Status ValidateState(const State& state, std::string_view expected_identity) {
  if (!ValidUnbound(state) || expected_identity.empty() || state.platform_identity != expected_identity) {
    return base::Error(kErrInvalidState);
  }
  return base::Ok();
}

base::Status ValidateStateForProfile(const State& state, const Profile& profile, std::string_view expected_identity) {
  RETURN_IF_ERROR(ValidateState(state, expected_identity));
  return profile.ValidRelease(state.helper_release) ? base::Ok() : base::Error(kErrInvalidState);
}

base::Result<State> DecodeStateForProfile(std::string_view data, const Profile& profile, std::string_view platform) {
  if (!profile.Valid() || !KnownPlatform(platform)) return base::Error(kErrInvalidState);
  // An error from Identity is returned as it is, whereas the other failures in this function
  // become kErrInvalidState.
  ASSIGN_OR_RETURN(std::string identity, profile.Identity(platform));
  auto state = DecodeStateUnbound(data);
  if (!state.ok() || !ValidateStateForProfile(*state, profile, identity).ok()) return base::Error(kErrInvalidState);
  return state;
}

RuntimeReport ClassifyRuntimeState(const Profile& profile, std::string_view platform, std::string_view helper_release,
                                   std::string_view helper_sha256, const std::optional<State>& manifest) {
  RuntimeReport report;
  RuntimeState& s = report.state;
  s.host = std::string(profile.host);
  s.platform = std::string(platform);
  // Identity is asked only for a valid profile and a known platform. The substitute error just
  // makes ok() false; it is not reported, since the answer below carries kErrPackageUnavailable.
  auto identity = profile.Valid() && KnownPlatform(platform) ? profile.Identity(platform)
                                                            : base::Result<std::string>(kErrUnavailable);
  // The descriptive fields are filled before any check, so a failing answer still names the host,
  // platform, release and digest it was given.
  if (identity.ok()) s.identity = *identity;
  s.helper_release = std::string(helper_release);
  s.helper_sha256 = std::string(helper_sha256);
  s.manifest = manifest;
  // Sets the outcome on the shared report and returns a copy of it, so each exit below needs to
  // name just its status and error.
  auto answer = [&report](std::string_view status, std::optional<base::Error> error) {
    report.state.status = std::string(status);
    report.error = std::move(error);
    return report;
  };
  if (!identity.ok() || !profile.ValidRelease(helper_release) || !IsSha256Hex(helper_sha256)) {
    return answer(kStatusPackageUnavailable, kErrPackageUnavailable);
  }
  if (!manifest.has_value()) return answer(kStatusDisabled, std::nullopt);
  // Must come before the full validation, which also refuses a foreign identity and would turn
  // this case into package_unavailable.
  if (manifest->platform_identity != *identity) return answer(kStatusIdentityUnavailable, kErrIdentityUnavailable);
  if (!ValidateStateForProfile(*manifest, profile, *identity).ok()) {
    return answer(kStatusPackageUnavailable, kErrPackageUnavailable);
  }
  // Both must match. The same release with another digest falls through, is rejected by
  // RejectNotifierReplacement and ends as package_unavailable.
  if (manifest->helper_release == helper_release && manifest->helper_sha256 == helper_sha256) {
    return answer(kStatusEnabled, std::nullopt);
  }
  // The present notifier goes first and the recorded one second; swapping them would offer
  // downgrades as updates. With "0.4.20" recorded, a present "0.4.21" gives update_required and
  // "0.4.19" falls to the last line.
  if (!RejectNotifierReplacement(helper_release, helper_sha256, manifest->helper_release, manifest->helper_sha256)) {
    return answer(kStatusUpdateRequired, std::nullopt);
  }
  return answer(kStatusPackageUnavailable, kErrPackageUnavailable);
}

}  // namespace nativenotifier
