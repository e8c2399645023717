// The words the edit tools answer a failed step with, as tables. Only the service's error code
// decides (found anywhere in the failure's chain); a failure without one counts as any other
// code. Pure functions.
#pragma once

#include "base/error.h"
#include "mcpserver/answer_words.h"

namespace mcpserver::edit {

inline constexpr Words kIntentMismatch{"edit_intent_mismatch", "recover_workspace"};
inline constexpr Words kRegistrationRevoked{"registration_revoked", "request_edit"};

inline constexpr Words kHandleUnavailable{"handle_unavailable", "recover_workspace"};
inline constexpr Words kReleaseKeyMismatch{"idempotency_mismatch", "release_edit"};
inline constexpr Words kReleaseRetryable{"retryable", "release_edit"};
inline constexpr Words kReleased{"released", "done"};

// A failed service read of the request flow; `missing` answers "not_found".
Words EditRequestReadFailure(const base::Error& error, Words missing);
// A failed service change of the request flow: creating or cancelling a lease request,
// registering a workspace, acquiring a lease.
Words EditRequestMutationFailure(const base::Error& error);
// The workspace lock of the request flow could not be had.
Words EditRequestLockFailure(const base::Error& error);
// The control directory could not be created.
Words EditRequestControlFailure(const base::Error& error);
// A failed lease release ("lease_lost" counts as released and never reaches it).
Words ReleaseEditMutationFailure(const base::Error& error);
// The workspace lock of the release flow could not be had.
Words ReleaseEditLockFailure(const base::Error& error);

}  // namespace mcpserver::edit
