/*
 * Reduces an error chain to one stage word and one reason word by looking it up in constant
 * tables. DiagnoseFailure prefers a pair that WithDiagnostic attached where the failure happened,
 * and falls back to a row chosen by the daemon sentinel. ClassifyIOFailure picks the reason word
 * for a platform error, ready to be attached that way.
 */
#include "watchdaemon/diagnostics.h"

#include <algorithm>
#include <array>

#include "platform/error.h"
#include "watchdaemon/errors.h"

namespace watchdaemon {
namespace {

// The size must equal the number of words: a larger one would leave empty entries at the end, and
// Contains would then accept an empty word.
constexpr std::array<std::string_view, 17> kStages{
    "app_directory_create",  "app_directory_preflight", "configuration_validate", "credential_store_read",
    "daemon_lock_acquire",   "daemon_registration",     "daemon_state_encode",    "daemon_state_permissions",
    "daemon_state_read",     "daemon_state_readback",   "daemon_state_seek",      "daemon_state_sync",
    "daemon_state_truncate", "daemon_state_validate",   "daemon_state_write",     "daemon_wait_settle",
    "loopback_bind",
};

// Every reason word in the two tables below, and "io_failure", has to be listed here, or a pair
// carrying it is dropped by DiagnoseFailure.
constexpr std::array<std::string_view, 10> kReasons{
    "invalid_data", "io_failure",        "lock_conflict", "path_unavailable", "permission_denied",
    "readback_mismatch", "short_write", "storage_full",  "timeout",          "unknown",
};

struct SentinelDiagnostic {
  const base::Sentinel* sentinel;
  std::string_view stage;
  std::string_view reason;
};

// First match wins. A service that is not https is refused by the daemon's own rule: a
// configuration it may not run with, whose data is invalid.
constexpr std::array<SentinelDiagnostic, 10> kBySentinel{{
    {&kErrAppDirectoryCreate, "app_directory_create", "unknown"},
    {&kErrAppDirectoryWrite, "app_directory_preflight", "unknown"},
    {&kErrDaemonLockUnavailable, "daemon_lock_acquire", "unknown"},
    {&kErrDaemonStateRead, "daemon_state_read", "unknown"},
    {&kErrStateUnavailable, "daemon_state_read", "unknown"},
    {&kErrDaemonStateWrite, "daemon_state_write", "unknown"},
    {&kErrLoopbackUnavailable, "loopback_bind", "unknown"},
    {&kErrRegistrationUnavailable, "daemon_registration", "unknown"},
    {&kErrInvalidConfiguration, "configuration_validate", "invalid_data"},
    {&kErrServerRefused, "configuration_validate", "invalid_data"},
}};

struct PlatformReason {
  const base::Sentinel* sentinel;
  std::string_view reason;
};

// First match wins.
constexpr std::array<PlatformReason, 5> kByPlatformError{{
    {&platform::kPermission, "permission_denied"},
    {&platform::kNotExist, "path_unavailable"},
    {&platform::kNotDirectory, "path_unavailable"},
    {&platform::kLocked, "lock_conflict"},
    {&platform::kStorageFull, "storage_full"},
}};

template <std::size_t N>
bool Contains(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

std::string ClassifyIOFailure(const base::Error& error) {
  for (const PlatformReason& row : kByPlatformError) {
    if (error.Is(*row.sentinel)) return std::string(row.reason);
  }
  return "io_failure";
}

bool ValidFailureStage(std::string_view stage) { return Contains(kStages, stage); }
bool ValidFailureReason(std::string_view reason) { return Contains(kReasons, reason); }

// A carried pair with an unlisted word is not repaired; the sentinel decides instead. For example,
// kErrDaemonStateWrite carrying "daemon_state_sync" and "storage_full" yields those two words, but
// with an unlisted stage it yields "daemon_state_write" and "unknown".
std::optional<FailureDiagnostic> DiagnoseFailure(const base::Error& error) {
  if (const auto* carried = error.As<FailureDiagnostic>();
      carried != nullptr && ValidFailureStage(carried->stage) && ValidFailureReason(carried->reason)) {
    return *carried;
  }
  for (const SentinelDiagnostic& row : kBySentinel) {
    if (error.Is(*row.sentinel)) return FailureDiagnostic(std::string(row.stage), std::string(row.reason));
  }
  return std::nullopt;
}

// The words are not checked here, so a misspelt one surfaces only as the coarser sentinel pair in
// DiagnoseFailure.
base::Error WithDiagnostic(base::Error error, std::string stage, std::string reason) {
  return base::Error::Annotate(std::move(error),
                               std::make_shared<const FailureDiagnostic>(std::move(stage), std::move(reason)));
}

}  // namespace watchdaemon
