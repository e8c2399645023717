// The backend over the desktop's Secret Service (platform::SecretService). Each record is one item
// of the store "morvane" whose key is the folded target and whose label is the target as stored.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "credentialstore/backend.h"
#include "platform/secret_service.h"

namespace credentialstore {

class SecretServiceBackend final : public Backend {
 public:
  // Connects when a session bus is reachable and a Secret Service on it answers a ping within
  // `probe_timeout`; any other outcome is an error (kErrStoreUnreachable, or the error of
  // `interrupt`, whose cancellation ends every wait on the bus at once). `lock_path` is the lock
  // file every writer takes, which also makes creating a record only when absent safe across
  // processes. A keyring that stays locked is kErrStoreLocked, for a read and for a write; a bus
  // that stops answering, or a service gone from it, kErrStoreUnreachable (each also
  // kErrStoreUnavailable).
  static base::Result<std::unique_ptr<SecretServiceBackend>> Connect(std::string lock_path,
                                                                     std::chrono::milliseconds probe_timeout,
                                                                     base::Context interrupt);
  ~SecretServiceBackend() override;
  SecretServiceBackend(const SecretServiceBackend&) = delete;
  SecretServiceBackend& operator=(const SecretServiceBackend&) = delete;

  base::Result<Credential> Read(std::string_view target) override;
  base::Status Write(std::string_view target, std::string_view blob) override;
  base::Status Delete(std::string_view target) override;
  base::Result<std::vector<Credential>> Enumerate(std::string_view prefix) override;
  base::Result<Credential> CreateIfAbsent(std::string_view target, std::string_view blob) override;

  // The items of the store counted, asking the person nothing (no keyring is unlocked for it).
  base::Result<platform::SecretCount> Count();

 private:
  SecretServiceBackend(std::unique_ptr<platform::SecretService> service, std::string lock_path);
  base::Status WriteLocked(std::string_view target, std::string_view blob);

  std::unique_ptr<platform::SecretService> service_;
  std::string lock_path_;
};

}  // namespace credentialstore
