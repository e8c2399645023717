// The publish failure words, as tables.
#include "mcpserver/publish/failures.h"

#include <array>

#include "apiclient/errors.h"
#include "domain/errors.h"
#include "localpublish/errors.h"
#include "localsync/completed_form.h"
#include "localsync/control.h"
#include "localsync/errors.h"
#include "platform/error.h"

namespace mcpserver::publish {
namespace {

// Maps an error from a service call, the workspace lock, the control directory or a scan to the
// words the caller answers with. PublishFailure is the base mapping: the code table first, then
// the kind of status. CommitPublishFailure overrides one code before falling back to it, and
// WithRecoveryHint rewrites a pair already chosen. DefiniteStatus serves both the words and the
// two outcome predicates, so changing it also changes when a lease and journal are dropped.
struct CodeRow {
  std::string_view code;
  Words words;
};

// Codes match exactly. A new row needs the count raised with it, since more rows than the count do
// not compile.
constexpr std::array<CodeRow, 11> kServiceCodes{{
    {"not_found", {"target_unavailable", "choose_new_or_existing"}},
    {"blob_missing", {"invalid_workspace", "prepare_publish"}},
    {"invalid_path", {"invalid_workspace", "prepare_publish"}},
    {"invalid_metadata", {"invalid_workspace", "prepare_publish"}},
    {"quota_exceeded", {"quota_exceeded", "reduce_workspace_size"}},
    {"unauthenticated", {"authentication_required", "begin_login"}},
    {"lease_unavailable", {"lease_unavailable", "retry_publish_later"}},
    {"revision_conflict", {"revision_conflict", "choose_new_or_existing"}},
    {"workspace_invalid", {"workspace_invalid", "choose_workspace"}},
    {"client_upgrade_required", {"client_upgrade_required", "upgrade_client"}},
    {"workspace_registration_unprovable", {"recovery_required", "recover_workspace"}},
}};

constexpr Words kRejected{"publish_rejected", "prepare_publish"};
constexpr Words kRateLimited{"publish_rate_limited", "retry_publish_after_wait"};

// 400 or 409 is definite; 408, 429 and 503 are not, because the request may still succeed or may
// already have been applied.
bool DefiniteStatus(int status) { return status < 500 && status != 408 && status != 429; }

}  // namespace

Words PublishFailure(const base::Error& error) {
  const apiclient::APIError* api = error.As<apiclient::APIError>();
  // Without a service answer there is no code or status to read, so this returns before the loop
  // uses the pointer.
  if (api == nullptr) return error.Is(platform::kExhausted) ? kExhausted : kServerUnavailable;
  for (const CodeRow& row : kServiceCodes) {
    if (row.code == api->code) return row.words;
  }
  // Reached only for a code without a row: with status 409 it gives kRejected, with 503
  // kServerUnavailable.
  return DefiniteStatus(api->status_code) ? kRejected : kServerUnavailable;
}

Words CommitPublishFailure(const base::Error& error) {
  const apiclient::APIError* api = error.As<apiclient::APIError>();
  // Tested before the table, whose row for this code would tell the person to shrink the
  // workspace.
  if (api != nullptr && api->code == "quota_exceeded") return kRateLimited;
  return PublishFailure(error);
}

Words WithRecoveryHint(Words words) {
  // The whole pair is compared, so words from a table row, such as "lease_unavailable", pass
  // through unchanged.
  if (words == kServerUnavailable) return kServerUnavailableRecovery;
  return words == kExhausted ? kExhaustedRecovery : words;
}

bool DefinitePublishFailure(const base::Error& error) {
  const apiclient::APIError* api = error.As<apiclient::APIError>();
  // The code plays no part: "quota_exceeded" sent with 429 is not definite, so SendChangeSet keeps
  // the attempt and its journal.
  return api != nullptr && DefiniteStatus(api->status_code);
}

bool UncertainPublishError(const base::Error& error) {
  // Neither kind needs to carry an APIError, so both are tested before the cast. GiveBackLease
  // repeats a release once on this answer.
  if (error.Is(apiclient::kRequestFailed) || base::IsContextError(error)) return true;
  const apiclient::APIError* api = error.As<apiclient::APIError>();
  return api != nullptr && !DefiniteStatus(api->status_code);
}

CommitPublishOutput PublishLockFailure(const base::Error& error) {
  return CommitFailure(error.Is(localsync::kErrWorkspaceBusy) ? Words{"workspace_busy", "retry_later"}
                                                              : Words{"workspace_control_unavailable", "choose_safe_workspace"});
}

CommitPublishOutput PublishControlFailure(const base::Error& error, const std::string& root) {
  bool recovery = error.Is(localsync::kErrRecoveryRequired) || error.Is(localsync::kErrJournalInvalid);
  CommitPublishOutput out =
      CommitFailure(recovery ? kRecoveryRequired : Words{"workspace_control_unavailable", "choose_safe_workspace"});
  // The cause is an extra: when the control directory cannot be resolved, the words are answered
  // without it.
  if (auto control = localsync::ResolveControl(root); control.ok()) out.cause = localsync::RefusalCause(error, *control);
  return out;
}

PreparePublishOutput RefuseForeignNames(const std::string& root) {
  base::Result<localsync::Control> control = localsync::ResolveControl(root);
  // Gives the same empty answer as a folder that passes both checks.
  if (!control.ok()) return {};
  base::Status names = localsync::CheckOwnFolder(*control);
  // A pending operation whose control directory was renamed to a completed name is named too: no
  // publish can start beside it.
  if (names.ok()) names = localsync::CheckDisplacedControl(*control);
  // The second check ran only if the first passed, so the words and the cause below come from one
  // and the same error.
  if (names.ok()) return {};
  PreparePublishOutput refused = EmptyPrepare(names.error().Is(localsync::kErrRecoveryRequired)
                                                  ? kRecoveryRequired
                                                  : Words{"workspace_control_unavailable", "choose_safe_workspace"});
  refused.cause = localsync::RefusalCause(names.error(), *control);
  return refused;
}

PreparePublishOutput ScanFailure(const base::Error& error) {
  // A held file is a passing state, so the answer is busy rather than a request to fix the files.
  if (error.Is(localpublish::kErrFileInUse)) return EmptyPrepare(kWorkspaceBusy);
  return EmptyPrepare(error.Is(domain::kErrQuotaExceeded) ? Words{"quota_exceeded", "reduce_workspace_size"}
                                                          : Words{"invalid_workspace", "fix_workspace_files"});
}

// Copies the words into strings the answer owns. The other fields keep their defaults, and
// FinishPublished fills them in once the revision is known.
CommitPublishOutput CommitFailure(Words words) {
  CommitPublishOutput out;
  out.status = std::string(words.status);
  out.failure_code = std::string(words.failure_code);
  out.next_action = std::string(words.next_action);
  return out;
}

}  // namespace mcpserver::publish
