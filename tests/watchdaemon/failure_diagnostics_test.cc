// The daemon's failure diagnostics: the sentinel table, a carried diagnostic taking precedence,
// and words outside the vocabularies never reported.
#include "watchdaemon/diagnostics.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "watchdaemon/errors.h"

namespace watchdaemon {
namespace {

// The sentinel underneath has a pair of its own in the table, daemon_state_write with "unknown",
// so a test can tell whether the carried pair or the sentinel's was reported.
base::Error Carrying(std::string stage, std::string reason) {
  return WithDiagnostic(kErrDaemonStateWrite, std::move(stage), std::move(reason));
}

TEST(DiagnoseFailure, BySentinel) {
  struct Case {
    base::Error error;
    // Empty where the error has no diagnostic at all, which is different from a known stage with
    // the reason "unknown".
    std::optional<FailureDiagnostic> want;
  };
  const Case cases[] = {
      {kErrAppDirectoryCreate, FailureDiagnostic("app_directory_create", "unknown")},
      {kErrAppDirectoryWrite, FailureDiagnostic("app_directory_preflight", "unknown")},
      {kErrDaemonLockUnavailable, FailureDiagnostic("daemon_lock_acquire", "unknown")},
      {kErrDaemonStateRead, FailureDiagnostic("daemon_state_read", "unknown")},
      {kErrStateUnavailable, FailureDiagnostic("daemon_state_read", "unknown")},
      {kErrDaemonStateWrite, FailureDiagnostic("daemon_state_write", "unknown")},
      {kErrLoopbackUnavailable, FailureDiagnostic("loopback_bind", "unknown")},
      {base::Error(kErrRegistrationUnavailable).Wrap("heartbeat"),
       FailureDiagnostic("daemon_registration", "unknown")},
      {kErrInvalidConfiguration, FailureDiagnostic("configuration_validate", "invalid_data")},
      // A plain-http service: a configuration the daemon may not run with, not an access the
      // system denied.
      {kErrServerRefused, FailureDiagnostic("configuration_validate", "invalid_data")},
      {kErrAlreadyRunning, std::nullopt},
      {kErrAuthentication, std::nullopt},
      {kErrBindingRequired, std::nullopt},
      {kErrNotificationUnavailable, std::nullopt},
      {kErrRootConfirmationRequired, std::nullopt},
      {base::Error::New("something else"), std::nullopt},
  };
  // The heartbeat row shows that a sentinel is still recognised after Wrap has added text to it.
  for (const Case& c : cases) {
    EXPECT_EQ(DiagnoseFailure(c.error), c.want) << c.error.message();
  }
}

TEST(DiagnoseFailure, ACarriedDiagnosticWinsAlsoThroughWrapping) {
  EXPECT_EQ(DiagnoseFailure(Carrying("daemon_state_truncate", "permission_denied")),
            FailureDiagnostic("daemon_state_truncate", "permission_denied"));
  // The diagnostic sits on the cause, one level below the "start" error, and has to be found
  // there.
  EXPECT_EQ(DiagnoseFailure(base::Error::WithCause("start", Carrying("daemon_state_sync", "storage_full"))),
            FailureDiagnostic("daemon_state_sync", "storage_full"));
}

// Attaching a diagnostic must not disturb callers that test for the sentinel or print its message:
// the stage and the reason do not appear in the text.
TEST(DiagnoseFailure, ADiagnosticKeepsTheErrorsIdentityAndText) {
  base::Error carried = Carrying("daemon_state_sync", "storage_full");
  EXPECT_TRUE(carried.Is(kErrDaemonStateWrite));
  EXPECT_EQ(carried.message(), "watch daemon state write failed");
}

TEST(DiagnoseFailure, WordsOutsideTheVocabulariesGiveWayToTheSentinels) {
  const FailureDiagnostic sentinel_pair("daemon_state_write", "unknown");
  EXPECT_EQ(DiagnoseFailure(Carrying("daemon_state_flush", "io_failure")), sentinel_pair);
  // One bad word discards the whole pair: the stage here is accepted in the wrapping test above,
  // yet it is not kept beside an unknown reason.
  EXPECT_EQ(DiagnoseFailure(Carrying("daemon_state_sync", "disk_on_fire")), sentinel_pair);
  // With the carried pair discarded and no sentinel to fall back on, nothing is reported.
  EXPECT_EQ(DiagnoseFailure(WithDiagnostic(base::Error::New("foreign"), "daemon_state_sync", "disk_on_fire")),
            std::nullopt);
}

TEST(FailureVocabularies, AcceptTheLifecycleWords) {
  EXPECT_TRUE(ValidFailureStage("daemon_wait_settle"));
  EXPECT_TRUE(ValidFailureStage("credential_store_read"));
  EXPECT_TRUE(ValidFailureReason("timeout"));
  EXPECT_FALSE(ValidFailureStage(""));
  // Words are matched with their case: "timeout" is accepted just above, "Timeout" is not.
  EXPECT_FALSE(ValidFailureReason("Timeout"));
}

}  // namespace
}  // namespace watchdaemon
