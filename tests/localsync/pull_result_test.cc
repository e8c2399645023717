// The fixed mappings of the pull engine: service failures to statuses, the two classes of service
// failure, and the engine's construction checks.
#include <gtest/gtest.h>

#include "apiclient/errors.h"
#include "base/error.h"
#include "fake_pull_service.h"
#include "localsync/errors.h"
#include "localsync/pull_engine.h"
#include "pull_harness.h"

namespace localsync {
namespace {

using testing::APIRefusal;

TEST(PullResult, ServiceRefusalsMapToStatuses) {
  struct Case {
    base::Error error;
    PullStatus status;
    NextAction action;
  };
  const Case cases[] = {
      {APIRefusal(404, "not_found"), PullStatus::kTargetUnavailable, NextAction::kChooseWorkspace},
      {APIRefusal(413, "quota_exceeded"), PullStatus::kQuotaExceeded, NextAction::kReduceWorkspaceSize},
      {APIRefusal(401, "unauthenticated"), PullStatus::kAuthenticationRequired, NextAction::kBeginLogin},
      {APIRefusal(409, "revision_conflict"), PullStatus::kRevisionConflict, NextAction::kRetryPull},
      {APIRefusal(422, "workspace_invalid"), PullStatus::kWorkspaceInvalid, NextAction::kChooseWorkspace},
      {APIRefusal(409, "idempotency_mismatch"), PullStatus::kRecoveryRequired, NextAction::kRecoverWorkspace},
      {APIRefusal(426, "client_upgrade_required"), PullStatus::kClientUpgradeRequired, NextAction::kUpgradeClient},
      {APIRefusal(409, "workspace_registration_unprovable"), PullStatus::kRecoveryRequired,
       NextAction::kRecoverWorkspace},
      {APIRefusal(409, "lease_lost"), PullStatus::kServerUnavailable, NextAction::kRetryRecovery},
      {base::Error::New("invalid pull response"), PullStatus::kServerUnavailable, NextAction::kRetryRecovery},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message());
    Result r = APIFailure(c.error.Wrap("begin"), NextAction::kChooseWorkspace);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.next_action, c.action);
    EXPECT_EQ(r.schema_version, kPullResultSchema);
  }
}

// The three kinds of failure a caller tells apart: uncertain, a refusal of the service (some of
// them terminal for a pull), and an answer the client's own checks refused.
TEST(PullResult, UncertainTerminalAndRefusedAnswers) {
  struct Case {
    base::Error error;
    bool uncertain;
    bool terminal;
    bool refused_answer;
  };
  const Case cases[] = {
      {base::Error(apiclient::kRequestFailed), true, false, false},
      {base::Error(base::kCanceled), true, false, false},
      {base::Error(base::kDeadlineExceeded), true, false, false},
      {APIRefusal(503, "unavailable"), true, false, false},
      {APIRefusal(408, "timeout"), true, false, false},
      {APIRefusal(429, "rate_limited"), true, false, false},
      {APIRefusal(404, "other"), false, false, false},
      {APIRefusal(409, "other"), false, false, false},
      {APIRefusal(500, "not_found"), true, true, false},
      {APIRefusal(401, "unauthenticated"), false, true, false},
      {APIRefusal(409, "revision_conflict"), false, true, false},
      {base::Error::New("invalid pull blob response"), false, false, true},
      {base::Error::New("invalid pull manifest response"), false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message());
    EXPECT_EQ(UncertainRemoteError(c.error), c.uncertain);
    EXPECT_EQ(ExplicitTerminalPullError(c.error), c.terminal);
    EXPECT_EQ(RefusedAnswer(c.error), c.refused_answer);
  }
}

TEST(PullResult, LocalFailuresMapToStatuses) {
  EXPECT_EQ(ControlFailure(kErrRecoveryRequired).status, PullStatus::kRecoveryRequired);
  EXPECT_EQ(ControlFailure(kErrJournalInvalid).status, PullStatus::kRecoveryRequired);
  EXPECT_EQ(ControlFailure(kErrControlUnavailable).status, PullStatus::kWorkspaceControlUnavailable);
  EXPECT_EQ(LockFailure(kErrWorkspaceBusy).next_action, NextAction::kRetryLater);
  EXPECT_EQ(LockFailure(base::Error::New("disk")).status, PullStatus::kWorkspaceControlUnavailable);
}

TEST(PullEngineOptions, OriginMustBeCanonicalAndPartsPresent) {
  testing::TempDir dir;
  testing::PullHarness bench(dir.path());
  auto options = [&](std::string origin) {
    EngineOptions o;
    o.server_origin = std::move(origin);
    o.api = std::shared_ptr<PullAPI>(&bench.service, [](PullAPI*) {});
    o.credentials = bench.store;
    o.locks = *NewLockManager(dir.Join("locks"));
    return o;
  };
  for (const char* origin : {"https://morvane.example.com/", " https://morvane.example.com", "HTTPS://morvane.example.com", ""}) {
    auto engine = NewEngine(options(origin));
    ASSERT_FALSE(engine.ok()) << origin;
    EXPECT_EQ(engine.error().message(), "invalid local sync engine options");
  }
  EngineOptions without_api = options(std::string(testing::kOrigin));
  without_api.api = nullptr;
  EXPECT_FALSE(NewEngine(std::move(without_api)).ok());
  EXPECT_TRUE(NewEngine(options(std::string(testing::kOrigin))).ok());
}

// A journal's expiry is read back as the instant written; a year past what Time holds is no
// expiry at all rather than an overflowed one.
TEST(PullExpiry, ReadsBackWhatWasWrittenAndRefusesTimesOutOfRange) {
  const Time written = Time(std::chrono::seconds(1786615200)) + std::chrono::nanoseconds(120);
  EXPECT_EQ(FormatExpiry(written), "2026-08-13T10:00:00.00000012Z");
  EXPECT_EQ(ParseExpiry(FormatExpiry(written)), written);
  for (const char* text : {"9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z", "not a time"}) {
    EXPECT_EQ(ParseExpiry(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace localsync
