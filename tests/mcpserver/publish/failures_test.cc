// The publish failure words as tables: the service's code decides the words, its status only
// whether the outcome is definite; and the distinct digests a commit offers.
#include "mcpserver/publish/failures.h"

#include <gtest/gtest.h>

#include "apiclient/errors.h"
#include "domain/errors.h"
#include "localsync/errors.h"
#include "platform/error.h"

namespace mcpserver::publish {
namespace {

base::Error Service(int status, const std::string& code) { return apiclient::MakeAPIError(status, code); }

std::string Text(Words w) { return std::string(w.status) + " " + std::string(w.next_action); }

TEST(PublishFailures, WordsOutcomeAndCertainty) {
  struct Case {
    const char* name;
    base::Error error;
    std::string publish;
    std::string commit;
    bool definite;
    bool uncertain;
  } cases[] = {
      {"not found", Service(404, "not_found"), "target_unavailable choose_new_or_existing", "target_unavailable choose_new_or_existing", true, false},
      {"blob missing", Service(409, "blob_missing"), "invalid_workspace prepare_publish", "invalid_workspace prepare_publish", true, false},
      {"quota", Service(429, "quota_exceeded"), "quota_exceeded reduce_workspace_size", "publish_rate_limited retry_publish_after_wait", false, true},
      {"code wins over status", Service(503, "lease_unavailable"), "lease_unavailable retry_publish_later", "lease_unavailable retry_publish_later", false, true},
      {"unprovable registration", Service(409, "workspace_registration_unprovable"), "recovery_required recover_workspace", "recovery_required recover_workspace", true, false},
      {"unknown code, definite", Service(400, "unknown_error"), "publish_rejected prepare_publish", "publish_rejected prepare_publish", true, false},
      {"unknown code, 408", Service(408, "timeout"), "server_unavailable retry_publish", "server_unavailable retry_publish", false, true},
      {"unknown code, 500", Service(500, "unknown_error"), "server_unavailable retry_publish", "server_unavailable retry_publish", false, true},
      {"transport", base::Error(apiclient::kRequestFailed), "server_unavailable retry_publish", "server_unavailable retry_publish", false, true},
      {"no descriptor left for the request", base::Error::Join(apiclient::kRequestFailed, platform::kExhausted),
       "retryable retry_publish", "retryable retry_publish", false, true},
      {"cancelled", base::Error(base::kCanceled), "server_unavailable retry_publish", "server_unavailable retry_publish", false, true},
      {"answer refused", base::Error::New("invalid commit response"), "server_unavailable retry_publish", "server_unavailable retry_publish", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(PublishFailure(c.error)), c.publish) << c.name;
    EXPECT_EQ(Text(CommitPublishFailure(c.error)), c.commit) << c.name;
    EXPECT_EQ(DefinitePublishFailure(c.error), c.definite) << c.name;
    EXPECT_EQ(UncertainPublishError(c.error), c.uncertain) << c.name;
  }
  EXPECT_EQ(Text(WithRecoveryHint(kServerUnavailable)), "server_unavailable retry_recovery");
  EXPECT_EQ(Text(WithRecoveryHint(kExhausted)), "retryable retry_recovery");
  EXPECT_EQ(Text(WithRecoveryHint(Words{"quota_exceeded", "reduce_workspace_size"})), "quota_exceeded reduce_workspace_size");
}

TEST(PublishFailures, LocalFailures) {
  auto words = [](const auto& out) { return out.status + " " + out.next_action; };
  EXPECT_EQ(words(PublishLockFailure(localsync::kErrWorkspaceBusy)), "workspace_busy retry_later");
  EXPECT_EQ(words(PublishLockFailure(localsync::kErrControlUnavailable)), "workspace_control_unavailable choose_safe_workspace");
  EXPECT_EQ(words(PublishControlFailure(localsync::kErrRecoveryRequired, "/w/site")), "recovery_required recover_workspace");
  EXPECT_EQ(words(PublishControlFailure(localsync::kErrJournalInvalid, "/w/site")), "recovery_required recover_workspace");
  EXPECT_EQ(words(PublishControlFailure(localsync::kErrControlUnavailable, "/w/site")), "workspace_control_unavailable choose_safe_workspace");
  EXPECT_EQ(words(ScanFailure(base::Error(domain::kErrQuotaExceeded).Wrap("scan"))), "quota_exceeded reduce_workspace_size");
  EXPECT_EQ(words(ScanFailure(domain::kErrInvalidPath)), "invalid_workspace fix_workspace_files");
}

}  // namespace
}  // namespace mcpserver::publish
