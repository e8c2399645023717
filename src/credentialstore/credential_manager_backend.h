// The backend over the system's Credential Manager (platform/credential_manager.h): each record is
// one generic credential named by its target, under the user name "Morvane". The system compares
// targets ignoring case, as the backends do.
#pragma once

#include <string>

#include "credentialstore/backend.h"

namespace credentialstore {

class CredentialManagerBackend final : public Backend {
 public:
  // `lock_path` is the lock file every writer takes: the system has no create-only call, and the
  // lock makes creating a record only when absent safe across processes.
  explicit CredentialManagerBackend(std::string lock_path) : lock_path_(std::move(lock_path)) {}

  // Besides the shape every backend accepts, a blob must fit the system's own limit.
  base::Result<Credential> Read(std::string_view target) override;
  base::Status Write(std::string_view target, std::string_view blob) override;
  base::Status Delete(std::string_view target) override;
  base::Result<std::vector<Credential>> Enumerate(std::string_view prefix) override;
  base::Result<Credential> CreateIfAbsent(std::string_view target, std::string_view blob) override;

 private:
  base::Status WriteLocked(std::string_view target, std::string_view blob);

  std::string lock_path_;
};

}  // namespace credentialstore
