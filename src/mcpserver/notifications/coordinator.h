// The native-notification coordinator behind the three notification tools: it reads where the
// host stands, prepares one enable, update or disable operation without touching the system,
// and commits exactly that operation (once a person confirmed it) through the native-notification
// controller. Prepare hands out an operation token and a confirmation hash that commit must
// present unchanged; an operation expires 10 minutes after prepare, is superseded by the next
// prepare, and is applied at most once (a repeated commit answers what the first one did). At
// most 8 operations are remembered. Nothing it answers holds a path, a credential, a digest of
// the notifier or an operating-system error text.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "mcp/json.h"
#include "mcpserver/native_notification_controller.h"

namespace mcpserver {

inline constexpr std::chrono::minutes kNativeNotificationOperationLifetime{10};
inline constexpr std::size_t kMaxNativeNotificationOperations = 8;

struct NativeNotificationStatusOutput {
  std::string status;
  std::string host;
  std::string platform;
  std::string identity;
  std::string next_action;
  // Keys: schema_version, status, host, platform (omitted when empty), identity (omitted when
  // empty), next_action.
  mcp::Json ToJson() const;
};

struct PrepareNativeNotificationChangeOutput {
  std::string status;
  std::string next_action;
  std::string host;
  std::string platform;
  std::string identity;
  std::string change;
  std::string previous_version;
  std::string next_version;
  std::string permission;
  std::string operation_token;
  std::string confirmation_hash;
  std::optional<std::chrono::system_clock::time_point> expires_at;
  std::vector<std::string> options;
  // Keys: schema_version, status, next_action, host, then platform, identity, change,
  // previous_version, next_version, permission, operation_token, confirmation_hash (each
  // omitted when empty), expires_at (only for a prepared operation), options (omitted when
  // empty).
  mcp::Json ToJson() const;
};

struct CommitNativeNotificationChangeOutput {
  std::string status;
  std::string next_action;
  std::string host;
  std::string platform;
  std::string identity;
  std::string change;
  // Keys: schema_version, status, next_action, host, then platform, identity, change (each
  // omitted when empty).
  mcp::Json ToJson() const;
};

struct NativeNotificationCoordinatorConfig {
  std::string host;
  // Whether the server has an authorized workspace; absent counts as no.
  std::function<bool(const base::Context&)> resolve_workspace;
  std::shared_ptr<NativeNotificationController> controller;
  const base::Clock* clock = nullptr;      // absent: the system clock
  std::function<std::string()> new_token;  // absent: NewNativeNotificationOperationToken
};

// What prepare saw of the set-up; commit requires it unchanged.
struct NativeNotificationSnapshot {
  std::string host;
  std::string platform;
  std::string identity;
  bool task_bound = false;
  std::string helper_release;
  std::string helper_sha256;
  bool has_enabled = false;
  std::string enabled_identity;
  std::string enabled_release;
  std::string enabled_sha256;
  friend bool operator==(const NativeNotificationSnapshot&, const NativeNotificationSnapshot&) = default;
};

class NativeNotificationCoordinator {
 public:
  explicit NativeNotificationCoordinator(NativeNotificationCoordinatorConfig config);

  const std::string& host() const { return host_; }

  NativeNotificationStatusOutput Status(const base::Context& ctx);
  PrepareNativeNotificationChangeOutput Prepare(const base::Context& ctx, const std::string& change);
  CommitNativeNotificationChangeOutput Commit(const base::Context& ctx, const std::string& change,
                                              const std::string& operation_token,
                                              const std::string& confirmation_hash);

 private:
  struct Inspection {
    NativeNotificationRuntimeState state;
    std::string status;
    std::string next_action;
    std::string previous_version;
    std::string next_version;
  };
  enum class OperationState { kPending, kSuperseded, kExpired, kConsumed };
  struct Operation {
    std::string change;
    std::string token;
    std::string confirmation_hash;
    std::chrono::system_clock::time_point expires_at;
    NativeNotificationSnapshot snapshot;
    OperationState state = OperationState::kPending;
    CommitNativeNotificationChangeOutput result;
  };

  // The caller holds mu_.
  Inspection Inspect(const base::Context& ctx);
  void PruneOperations();
  CommitNativeNotificationChangeOutput Consume(Operation& operation, CommitNativeNotificationChangeOutput out);
  std::chrono::system_clock::time_point Now() const { return clock_->Now(); }

  const std::string host_;
  const std::function<bool(const base::Context&)> resolve_workspace_;
  const std::shared_ptr<NativeNotificationController> controller_;
  const bool available_;
  const base::Clock* const clock_;
  const std::function<std::string()> new_token_;

  std::mutex mu_;
  std::map<std::string, Operation> operations_;
  std::vector<std::string> operation_order_;
  std::string permission_status_;
};

// The release rules of the tools: "codex:X.Y.Z:<40 hex>" has host form "codex"; X.Y.Z with an
// optional "-" or "+" suffix has host form "dudorazed"; the numbers have no leading zeros and
// fit 64 bits.
struct NativeNotificationRelease {
  std::string host_form;
  std::array<std::uint64_t, 3> numbers{};
};
std::optional<NativeNotificationRelease> ParseNativeNotificationRelease(std::string_view release);
// Order of `current` against `previous` (-1, 0, 1), when the two are comparable: both parse in
// one host form; identical texts are equal; equal numbers with other texts are not comparable.
std::optional<int> CompareNativeNotificationRelease(std::string_view current, std::string_view previous);
// The three numbers of a release joined by "."; empty when it does not parse.
std::string NativeNotificationBaseVersion(std::string_view release);

struct NativeNotificationClassification {
  std::string status;
  std::string next_action;
};
NativeNotificationClassification ClassifyNativeNotificationState(const std::string& host,
                                                                 const NativeNotificationRuntimeState& state);

// The SHA-256 (64 lower-case hexadecimal digits) of the operation's canonical record.
std::string NativeNotificationConfirmationHash(const std::string& change, const std::string& token,
                                               std::chrono::system_clock::time_point expires_at,
                                               const NativeNotificationSnapshot& snapshot);
// Whether the text has the shape of an operation token: 3 to 256 of A-Z, a-z, 0-9, "_", "-".
bool ValidNativeNotificationToken(std::string_view token);
// 32 random bytes as unpadded base64url; empty when the random source fails.
std::string NewNativeNotificationOperationToken();

}  // namespace mcpserver
