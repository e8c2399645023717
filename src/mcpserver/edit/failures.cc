// The edit failure words, as tables.
#include "mcpserver/edit/failures.h"

#include <array>
#include <span>

#include "localsync/errors.h"
#include "localsync/pull_result.h"

namespace mcpserver::edit {
namespace {

struct CodeRow {
  std::string_view code;
  Words words;
};

// The codes are distinct, so the order of rows does not matter. A code without a row gets the
// caller's fallback.
constexpr std::array<CodeRow, 5> kMutationCodes{{
    {"not_found", kAccessLost},
    {"unauthenticated", kLogin},
    {"lease_unavailable", {"workspace_busy", "retry_later"}},
    {"workspace_invalid", kWorkspaceInvalid},
    {"workspace_registration_unprovable", kRecoveryRequired},
}};

Words ByCode(const base::Error& error, std::span<const CodeRow> rows, Words otherwise) {
  std::string_view code = localsync::APIErrorCode(error);
  for (const CodeRow& row : rows) {
    // A failure without a service code has an empty one, which matches no row and falls through to
    // `otherwise`.
    if (!code.empty() && row.code == code) return row.words;
  }
  return otherwise;
}

}  // namespace

Words EditRequestReadFailure(const base::Error& error, Words missing) {
  // Built on each call because the words for "not_found" depend on what was being read: a missing
  // artifact means access lost, a missing lease status an invalid workspace.
  const std::array<CodeRow, 2> rows{{{"not_found", missing}, {"unauthenticated", kLogin}}};
  return ByCode(error, rows, kRetryable);
}

Words EditRequestMutationFailure(const base::Error& error) { return ByCode(error, kMutationCodes, kRetryable); }

Words EditRequestLockFailure(const base::Error& error) {
  return error.Is(localsync::kErrWorkspaceBusy) ? Words{"workspace_busy", "retry_later"}
                                                : Words{"workspace_control_unavailable", "choose_safe_workspace"};
}

// Recovery is for an operation already recorded there; other failures ask for a different folder.
Words EditRequestControlFailure(const base::Error& error) {
  return error.Is(localsync::kErrRecoveryRequired) || error.Is(localsync::kErrJournalInvalid)
             ? kRecoveryRequired
             : Words{"workspace_control_unavailable", "choose_safe_workspace"};
}

// "lease_unavailable" has no row here, so unlike in the request flow it answers that the release
// be repeated.
Words ReleaseEditMutationFailure(const base::Error& error) {
  const std::array<CodeRow, 2> rows{{{"not_found", kAccessLost}, {"unauthenticated", kLogin}}};
  return ByCode(error, rows, kReleaseRetryable);
}

// A busy lock passes, so the same release can be repeated; any other lock failure asks for
// recovery.
Words ReleaseEditLockFailure(const base::Error& error) {
  return error.Is(localsync::kErrWorkspaceBusy) ? kReleaseRetryable : kRecoveryRequired;
}

}  // namespace mcpserver::edit
