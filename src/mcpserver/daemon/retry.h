// The tool `artifact_retry_daemon`: one bounded, recoverable restart of the in-process daemon,
// made only when its status says a new start can help, followed by a wait for the real outcome.
// It never retries in the background and never fails at the protocol level.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "mcp/json.h"
#include "mcp/schema.h"
#include "mcpserver/daemon/lifecycle.h"
#include "mcpserver/daemon/status.h"

namespace mcpserver {

// Registered for every host with the title as the annotations' title, destructive and
// open-world hints false and no read-only hint; the handler sends no progress notifications.
inline constexpr std::string_view kRetryDaemonToolName = "artifact_retry_daemon";
inline constexpr std::string_view kRetryDaemonToolTitle = "重试本机组件";
inline constexpr std::string_view kRetryDaemonToolDescription =
    "Retry one recoverable Morvane local daemon start and wait for its real terminal state. This tool never retries "
    "in the background.";
inline constexpr std::string_view kDaemonRetrySchemaVersion = "morvane.daemon-retry/v1";

// The tool's input: an empty object.
struct DaemonRetryInput {
  static mcp::Schema Schema();
  static base::Result<DaemonRetryInput> FromJson(const mcp::Json& json);
};

// JSON keys in this order: schema_version, status, attempted, attempt_count, daemon,
// legacy_failure_code (left out when false), next_action.
struct DaemonRetryOutput {
  std::string schema_version{kDaemonRetrySchemaVersion};
  std::string status;
  bool attempted = false;
  std::int64_t attempt_count = 0;
  DaemonRuntimeStatus daemon;
  bool legacy_failure_code = false;
  std::string next_action;

  static mcp::Schema Schema();
  mcp::Json ToJson() const;
};

// Whether a new start can help: "already_running", or "unavailable" with a failure code that
// a transient cause can explain.
bool DaemonStatusCanRetry(const DaemonRuntimeStatus& daemon);
std::string_view DaemonRetryNextAction(const DaemonRuntimeStatus& daemon);
DaemonRetryOutput MakeDaemonRetryOutput(const DaemonRuntimeStatus& daemon, bool attempted);

inline constexpr std::chrono::seconds kDaemonRetryWait{8};
inline constexpr std::chrono::seconds kDaemonRetryCleanupWait{1};

class DaemonRetryCoordinator {
 public:
  // `lifecycle` may be absent; every retry then answers "not_configured".
  explicit DaemonRetryCoordinator(std::shared_ptr<DaemonLifecycle> lifecycle,
                                  std::chrono::nanoseconds wait = kDaemonRetryWait,
                                  std::chrono::nanoseconds cleanup_wait = kDaemonRetryCleanupWait)
      : lifecycle_(std::move(lifecycle)), wait_(wait), cleanup_wait_(cleanup_wait) {}

  // One call of the tool; retries run one at a time. A start still going after the wait is
  // abandoned and reported as "daemon_start_timeout".
  DaemonRetryOutput Retry(const base::Context& ctx);

 private:
  std::shared_ptr<DaemonLifecycle> lifecycle_;
  std::chrono::nanoseconds wait_;
  std::chrono::nanoseconds cleanup_wait_;
};

// The tool's handler; `coordinator` may be absent.
DaemonRetryOutput HandleRetryDaemon(DaemonRetryCoordinator* coordinator, const base::Context& ctx,
                                    const DaemonRetryInput& input);

}  // namespace mcpserver
