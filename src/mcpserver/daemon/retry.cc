/*
 * Makes at most one new attempt to start the daemon and reports where it ended, with the step the
 * caller should take next. A retry reads the status, turns back unless a new start can help, runs
 * the preflight, asks the lifecycle for a start and waits for the outcome. The lifecycle's retry
 * mutex is held over that whole sequence, so two calls never interleave. Failures of the daemon
 * come back as an ordinary output built by MakeDaemonRetryOutput, not as an error.
 */
#include "mcpserver/daemon/retry.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "jsonio/object_reader.h"

namespace mcpserver {
namespace {

// Compared as exact text with the status's failure code. A code left out, such as
// "invalid_configuration", makes the tool answer without an attempt.
constexpr std::array<std::string_view, 9> kRetryableFailureCodes{
    kStateUnavailableCode,          "loopback_unavailable",       "daemon_lock_unavailable",
    "daemon_state_read_failed",     "registration_unavailable",   "daemon_state_write_failed",
    "app_directory_write_failed",   "app_directory_create_failed", kCredentialStoreUnavailable,
};

struct NextActionRow {
  DaemonStatus status;
  std::string_view failure_code;  // empty: any
  std::string_view next_action;
};

// First match wins; everything else is "open_workbench".
constexpr std::array<NextActionRow, 4> kNextActions{{
    {DaemonStatus::kReady, "", "refresh_bootstrap_status"},
    {DaemonStatus::kAuthenticationRequired, "", "begin_login"},
    {DaemonStatus::kBindingRequired, "", "workspace_authorization_required"},
    {DaemonStatus::kUnavailable, kInvalidConfigurationCode, "upgrade_client"},
}};

}  // namespace

mcp::Schema DaemonRetryInput::Schema() { return mcp::Schema::Object(); }

// No key is read before Finish, so with kRefuse every key in the input counts as undeclared.
// Finish reports that, and its result must be checked for the input to stay an empty object.
base::Result<DaemonRetryInput> DaemonRetryInput::FromJson(const mcp::Json& json) {
  jsonio::ObjectReader reader(json, jsonio::UndeclaredKeys::kRefuse);
  RETURN_IF_ERROR(reader.Finish());
  return DaemonRetryInput{};
}

mcp::Schema DaemonRetryOutput::Schema() {
  return mcp::Schema::Object()
      .Property("schema_version", mcp::Schema::String().Description("Morvane daemon retry result schema."))
      .Property("status", mcp::Schema::String().Description("Stable daemon status after this bounded recovery attempt."))
      .Property("attempted", mcp::Schema::Boolean().Description("Whether this call made one bounded recovery attempt."))
      .Property("attempt_count",
                mcp::Schema::Integer().Description("Zero or one recovery attempts made by this call."))
      .Property("daemon", DaemonRuntimeStatus::Schema().Description("Local daemon state after the recovery attempt."))
      .OptionalProperty("legacy_failure_code",
                        mcp::Schema::Boolean().Description(
                            "True only when the recovered daemon returned the legacy state_unavailable failure code."))
      .Property("next_action", mcp::Schema::String().Description("Single stable action to handle next."));
}

mcp::Json DaemonRetryOutput::ToJson() const {
  mcp::Json out = mcp::MakeObject({
      {"schema_version", mcp::Str(schema_version)},
      {"status", mcp::Str(status)},
      {"attempted", mcp::Json::Bool(attempted)},
      {"attempt_count", mcp::Json::Int(attempt_count)},
      {"daemon", daemon.ToJson()},
  });
  // Written only when true, which is why the schema declares it optional, and set before
  // next_action to keep the documented key order.
  if (legacy_failure_code) out.Set("legacy_failure_code", mcp::Json::Bool(true));
  out.Set("next_action", mcp::Str(next_action));
  return out;
}

bool DaemonStatusCanRetry(const DaemonRuntimeStatus& daemon) {
  if (daemon.status == DaemonStatus::kAlreadyRunning) return true;
  return daemon.status == DaemonStatus::kUnavailable &&
         std::find(kRetryableFailureCodes.begin(), kRetryableFailureCodes.end(), daemon.failure_code) !=
             kRetryableFailureCodes.end();
}

// The failure code decides only between "unavailable" rows: with "invalid_configuration" the
// answer is "upgrade_client", while with "loopback_unavailable" no row matches and the loop falls
// through to "open_workbench".
std::string_view DaemonRetryNextAction(const DaemonRuntimeStatus& daemon) {
  for (const NextActionRow& row : kNextActions) {
    if (row.status == daemon.status && (row.failure_code.empty() || row.failure_code == daemon.failure_code)) {
      return row.next_action;
    }
  }
  return "open_workbench";
}

DaemonRetryOutput MakeDaemonRetryOutput(const DaemonRuntimeStatus& daemon, bool attempted) {
  DaemonRetryOutput out;
  out.status = std::string(DaemonStatusText(daemon.status));
  out.attempted = attempted;
  out.attempt_count = attempted ? 1 : 0;
  out.daemon = daemon;
  out.legacy_failure_code = daemon.failure_code == kStateUnavailableCode;
  out.next_action = std::string(DaemonRetryNextAction(daemon));
  return out;
}

DaemonRetryOutput DaemonRetryCoordinator::Retry(const base::Context& ctx) {
  if (lifecycle_ == nullptr) return MakeDaemonRetryOutput(DaemonRuntimeStatus{}, false);
  DaemonLifecycle& lifecycle = *lifecycle_;
  // Taken before the status is read, so a call that had to queue judges the status the earlier one
  // left. If that call reached "ready", this one answers with attempted false and starts nothing.
  std::lock_guard retry_lock(lifecycle.retry_mu_);

  const DaemonRuntimeStatus before = lifecycle.Status();
  if (!DaemonStatusCanRetry(before)) return MakeDaemonRetryOutput(before, false);
  // A failed preflight already counts as the attempt (attempt_count 1), although no start was
  // requested.
  if (auto preflight = lifecycle.Preflight(); !preflight.ok()) {
    lifecycle.RecordPreflightFailure(preflight.error());
    // Read again rather than built from the error, because the lifecycle ignores the record after
    // Stop and the answer must then show the status it really has.
    return MakeDaemonRetryOutput(lifecycle.Status(), true);
  }
  // Only from the status just read, so a start made meanwhile by another trigger is left alone.
  lifecycle.EnsureStartedFrom({before.status});
  // Follows whichever run is current, also one that another trigger started since the first read.
  DaemonRuntimeStatus after = lifecycle.WaitUntilSettled(ctx, wait_);
  // Still "starting" means that the wait ran out or that `ctx` ended early; both abandon the
  // start. With the default times this is up to 8 seconds of waiting and then up to 1 second for
  // the run to end. The status is read once more afterwards, since `after` still says "starting".
  if (after.status == DaemonStatus::kStarting) {
    lifecycle.CancelTimedOutRun(cleanup_wait_);
    after = lifecycle.Status();
  }
  return MakeDaemonRetryOutput(after, true);
}

DaemonRetryOutput HandleRetryDaemon(DaemonRetryCoordinator* coordinator, const base::Context& ctx,
                                    const DaemonRetryInput& /*input*/) {
  if (coordinator == nullptr) return MakeDaemonRetryOutput(DaemonRuntimeStatus{}, false);
  return coordinator->Retry(ctx);
}

}  // namespace mcpserver
