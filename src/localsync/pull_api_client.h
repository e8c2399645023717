// The pull engine's service interface served by the service API client: each call is one client
// operation, its records translated field by field and its errors passed through unchanged, so
// the engine sees the client's kRequestFailed, APIError refusals and context errors as they are.
#pragma once

#include <cstdint>
#include <memory>

#include "apiclient/client.h"
#include "base/error.h"
#include "localsync/pull_api.h"

namespace localsync {

// A registration mode other than kRegisterCreateOrReplay or kRegisterReplayOnly.
inline constexpr base::Sentinel kErrRegistrationMode{"workspace_registration_mode_invalid",
                                                     "invalid workspace registration mode"};

// What the downloads of a pull have moved, for a person watching it. Called from the threads
// that download, several at once.
class PullProgress {
 public:
  virtual ~PullProgress() = default;
  // The revision about to be downloaded (again, after an interruption): its files and bytes.
  virtual void Started(std::int64_t files, std::int64_t bytes) = 0;
  // Bytes of a blob written to its staging file.
  virtual void Received(std::int64_t bytes) = 0;
  // A blob arrived whole and verified.
  virtual void FileDone() = 0;
};

// `progress`, when given, hears of every pull manifest read and every download.
std::shared_ptr<PullAPI> NewClientPullAPI(apiclient::Client client, std::shared_ptr<PullProgress> progress = nullptr);

}  // namespace localsync
