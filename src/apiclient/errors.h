// The error model of the service API client. Callers tell three kinds apart: kRequestFailed (the
// exchange itself failed and its outcome on the service is unknown), an APIError (the service
// answered with a status the operation does not accept; `err.As<APIError>()`), and any other
// error (a bad input, or an answer that does not pass the operation's checks).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "uuid/uuid.h"

namespace apiclient {

inline constexpr base::Sentinel kRequestFailed{"api_request_failed", "Voraveva API request failed"};
inline constexpr base::Sentinel kAuthorizationPending{"authorization_pending", "authorization pending"};

// Whether a failed poll of a device or workspace authorization means "ask again": the service
// has no decision yet (kAuthorizationPending), or the request did not reach it (kRequestFailed).
bool PollAgain(const base::Error& error);

// A non-success answer of the service: its HTTP status and the service's error code, or
// kUnknownErrorCode when the body does not yield a non-empty code.
struct APIError final : base::ErrorDetail {
  int status_code = 0;
  std::string code;
};

// A lease answer the client refuses (no epoch above 0, or no expiry) that still names a lease by a
// usable id: the lease may well be held, and the caller can give it back.
struct UnusableLease final : base::ErrorDetail {
  uuid::UUID lease_id;
  std::int64_t epoch = 0;
};

inline constexpr const char* kUnknownErrorCode = "unknown_error";

// "Voraveva API returned HTTP <status> (<code>)" carrying an APIError.
base::Error MakeAPIError(int status_code, std::string code);

// kRequestFailed for an exchange that broke with `cause`, keeping of the cause only whether this
// process had run out of descriptors (or memory) for it, platform::kExhausted: a failure of this
// machine that callers report as such, not as the service being unavailable.
base::Error RequestFailed(const base::Error& cause);

}  // namespace apiclient
