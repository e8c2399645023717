// The native-notifier state file ("morvane.native-notifier-state/v1", `state.json` in the
// `native-notifier` directory of the app directory): its record, its one written form and its
// strict readers. The notifier program alone writes the file, while notifications are on; the
// main program only reads it. It records the release and the digest of the notifier a person
// accepted, so a replaced notifier needs a new, confirmed acceptance.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "nativenotifier/profile.h"

namespace nativenotifier {

inline constexpr std::string_view kStateSchema = "morvane.native-notifier-state/v1";
inline constexpr std::size_t kMaxStateFileBytes = 65536;

// JSON keys, in this order: schema, enabled, platform_identity, helper_release, helper_sha256,
// ipc_protocol.
struct State {
  std::string schema{kStateSchema};
  bool enabled = true;
  std::string platform_identity;
  std::string helper_release;
  std::string helper_sha256;
  std::int64_t ipc_protocol = 1;
  friend bool operator==(const State&, const State&) = default;
};

// The file's bytes: the record as compact JSON in key order and one line feed.
std::string EncodeState(const State& state);

// Everything that needs no profile: one final line feed is dropped, then one strictly shaped
// object of exactly the record's keys with the schema, `enabled` true, a non-empty identity, a
// release in either form, a 64-digit lower-case digest and protocol 1. kErrInvalidState.
base::Result<State> DecodeStateUnbound(std::string_view data);
// The same rules on a record, with the identity equal to `expected_identity` (not empty).
base::Status ValidateState(const State& state, std::string_view expected_identity);
// ValidateState, and the release valid for the profile.
base::Status ValidateStateForProfile(const State& state, const Profile& profile, std::string_view expected_identity);
// Decodes for a valid profile on platform "windows" or "macos" (its identity there expected).
base::Result<State> DecodeStateForProfile(std::string_view data, const Profile& profile, std::string_view platform);

}  // namespace nativenotifier
