// The backend over the desktop's Secret Service (platform::SecretService). Each record is one item
// of the store "morvane" whose key is the folded target and whose label is the target as stored.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "credentialstore/backend.h"
#include "platform/secret_service.h"

namespace credentialstore {

class SecretServiceBackend final : public Backend {
 public:
  // Connects when a session bus is reachable and a Secret Service on it answers a ping within
  // `probe_timeout`; any other outcome is an error, and the caller uses another backend.
  // `lock_path` is the lock file every writer takes, which also makes creating a record only
  // when absent safe across processes.
  static base::Result<std::unique_ptr<SecretServiceBackend>> Connect(std::string lock_path,
                                                                     std::chrono::milliseconds probe_timeout);
  ~SecretServiceBackend() override;
  SecretServiceBackend(const SecretServiceBackend&) = delete;
  SecretServiceBackend& operator=(const SecretServiceBackend&) = delete;

  base::Result<Credential> Read(std::string_view target) override;
  base::Status Write(std::string_view target, std::string_view blob) override;
  base::Status Delete(std::string_view target) override;
  base::Result<std::vector<Credential>> Enumerate(std::string_view prefix) override;
  base::Result<Credential> CreateIfAbsent(std::string_view target, std::string_view blob) override;

 private:
  SecretServiceBackend(std::unique_ptr<platform::SecretService> service, std::string lock_path);
  base::Status WriteLocked(std::string_view target, std::string_view blob);

  std::unique_ptr<platform::SecretService> service_;
  std::string lock_path_;
};

}  // namespace credentialstore
