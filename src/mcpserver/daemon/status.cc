/*
 * Turns daemon states and errors into the fixed words that tool outputs carry. Two tables hold the
 * mapping, one from status to text and one from error sentinel to failure code, and both lookups
 * have a fallback, so they always give a word. Serialization takes the status text from the first
 * table; failure words are written as they were stored in the struct.
 */
#include "mcpserver/daemon/status.h"

#include <array>
#include <utility>

#include "watchdaemon/errors.h"

namespace mcpserver {
namespace {

constexpr std::array<std::pair<DaemonStatus, std::string_view>, 8> kStatusTexts{{
    {DaemonStatus::kNotConfigured, "not_configured"},
    {DaemonStatus::kStopped, "stopped"},
    {DaemonStatus::kStarting, "starting"},
    {DaemonStatus::kReady, "ready"},
    {DaemonStatus::kAuthenticationRequired, "authentication_required"},
    {DaemonStatus::kBindingRequired, "binding_required"},
    {DaemonStatus::kAlreadyRunning, "already_running"},
    {DaemonStatus::kUnavailable, "unavailable"},
}};

// The eight codes of this table also stand in the retry tool's list of retryable codes, most of
// them spelled out again there. Changing one only here would stop retries for that failure.
struct FailureCodeRow {
  const base::Sentinel* error;
  std::string_view code;
};

// First match wins.
constexpr std::array<FailureCodeRow, 8> kFailureCodes{{
    {&watchdaemon::kErrAppDirectoryCreate, "app_directory_create_failed"},
    {&watchdaemon::kErrAppDirectoryWrite, "app_directory_write_failed"},
    {&watchdaemon::kErrDaemonLockUnavailable, "daemon_lock_unavailable"},
    {&watchdaemon::kErrDaemonStateRead, "daemon_state_read_failed"},
    {&watchdaemon::kErrDaemonStateWrite, "daemon_state_write_failed"},
    {&watchdaemon::kErrStateUnavailable, kStateUnavailableCode},
    {&watchdaemon::kErrLoopbackUnavailable, "loopback_unavailable"},
    {&watchdaemon::kErrRegistrationUnavailable, "registration_unavailable"},
}};

}  // namespace

std::string_view DaemonStatusText(DaemonStatus status) {
  for (const auto& [value, text] : kStatusTexts) {
    if (value == status) return text;
  }
  return "not_configured";
}

// The fallback has consequences further on: "invalid_configuration" is not retryable, and as the
// code of an "unavailable" status it leads to "upgrade_client". A new sentinel therefore needs a
// row here before its failure can be retried.
std::string_view StableDaemonFailureCode(const std::optional<base::Error>& error) {
  if (error) {
    for (const FailureCodeRow& row : kFailureCodes) {
      if (error->Is(*row.error)) return row.code;
    }
  }
  return kInvalidConfigurationCode;
}

mcp::Schema DaemonRuntimeStatus::Schema() {
  auto words = [](std::string_view description) { return mcp::Schema::String().Description(description); };
  return mcp::Schema::Object()
      .Property("status", words("Stable local loopback daemon lifecycle status."))
      .Property("ready", mcp::Schema::Boolean().Description(
                             "True only after this MCP process registered and owns the active loopback daemon."))
      .OptionalProperty("failure_code", words("Stable non-sensitive local failure code when the daemon is unavailable."))
      .OptionalProperty("failure_stage", words("Stable non-sensitive operation stage when the daemon is unavailable."))
      .OptionalProperty("failure_reason", words("Stable non-sensitive reason category when the daemon is unavailable."));
}

// `ready` is computed from the status, so the two cannot disagree. A status of "unavailable" with
// only a code gives {"status":"unavailable","ready":false,"failure_code":"loopback_unavailable"}.
mcp::Json DaemonRuntimeStatus::ToJson() const {
  mcp::Json out = mcp::MakeObject({{"status", mcp::Str(DaemonStatusText(status))}, {"ready", mcp::Json::Bool(ready())}});
  // The order of this list is the order of the keys in the output.
  for (const auto& [key, word] : {std::pair<const char*, const std::string*>{"failure_code", &failure_code},
                                  {"failure_stage", &failure_stage},
                                  {"failure_reason", &failure_reason}}) {
    if (!word->empty()) out.Set(key, mcp::Str(*word));
  }
  return out;
}

}  // namespace mcpserver
