// The pull engine's service interface served by the service API client: each call is one client
// operation, its records translated field by field and its errors passed through unchanged, so
// the engine sees the client's kRequestFailed, APIError refusals and context errors as they are.
#pragma once

#include <memory>

#include "apiclient/client.h"
#include "base/error.h"
#include "localsync/pull_api.h"

namespace localsync {

// A registration mode other than kRegisterCreateOrReplay or kRegisterReplayOnly.
inline constexpr base::Sentinel kErrRegistrationMode{"workspace_registration_mode_invalid",
                                                     "invalid workspace registration mode"};

std::shared_ptr<PullAPI> NewClientPullAPI(apiclient::Client client);

}  // namespace localsync
