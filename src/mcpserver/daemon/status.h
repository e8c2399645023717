// The status of the in-process daemon that every readiness tool reports: the status words, the
// `daemon` member of tool outputs, and the table that turns a daemon error into its stable,
// non-sensitive failure code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mcp/json.h"
#include "mcp/schema.h"

namespace mcpserver {

enum class DaemonStatus {
  kNotConfigured,
  kStopped,
  kStarting,
  kReady,
  kAuthenticationRequired,
  kBindingRequired,
  kAlreadyRunning,
  kUnavailable,
};

std::string_view DaemonStatusText(DaemonStatus status);

// Failure codes the lifecycle sets itself, beside those of StableDaemonFailureCode.
inline constexpr std::string_view kCredentialStoreUnavailable = "credential_store_unavailable";
inline constexpr std::string_view kDaemonStartTimeout = "daemon_start_timeout";
inline constexpr std::string_view kInvalidConfigurationCode = "invalid_configuration";
inline constexpr std::string_view kStateUnavailableCode = "state_unavailable";

// The `daemon` member. JSON keys in this order: status, ready, failure_code, failure_stage,
// failure_reason; the three failure words are left out when empty and set only with
// "unavailable".
struct DaemonRuntimeStatus {
  DaemonStatus status = DaemonStatus::kNotConfigured;
  std::string failure_code;
  std::string failure_stage;
  std::string failure_reason;

  bool ready() const { return status == DaemonStatus::kReady; }

  static mcp::Schema Schema();
  mcp::Json ToJson() const;

  friend bool operator==(const DaemonRuntimeStatus&, const DaemonRuntimeStatus&) = default;
};

// The failure code of a daemon error (also when wrapped); no error and every error outside the
// table give "invalid_configuration".
std::string_view StableDaemonFailureCode(const std::optional<base::Error>& error);

}  // namespace mcpserver
