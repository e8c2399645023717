// The backend choice. The credential directory is made in either case, because the lock that
// keeps two processes from creating two device ids lives there.
#include "credentialstore/system_backend.h"

#include <mutex>

#include "credentialstore/cross_process_lock.h"
#include "credentialstore/file_backend.h"
#include "credentialstore/secret_service_backend.h"
#include "platform/app_dirs.h"

namespace credentialstore {

std::string_view ToString(BackendKind kind) {
  return kind == BackendKind::kSecretService ? "secret_service" : "files";
}

base::Result<SystemBackend> OpenSystemBackend(const SystemBackendOptions& options) {
  const std::string directory = options.state_directory + "/" + std::string(kCredentialDirectoryName);
  ASSIGN_OR_RETURN(std::unique_ptr<FileBackend> files, FileBackend::Open(directory));
  if (options.try_secret_service) {
    auto service = SecretServiceBackend::Connect(directory + "/" + std::string(kLockFileName), options.probe_timeout);
    if (service.ok()) return SystemBackend{std::move(*service), BackendKind::kSecretService};
  }
  return SystemBackend{std::move(files), BackendKind::kFiles};
}

namespace {

class OnDemandBackend final : public Backend {
 public:
  explicit OnDemandBackend(SystemBackendOptions options) : options_(std::move(options)) {}

  base::Result<Credential> Read(std::string_view target) override {
    ASSIGN_OR_RETURN(Backend * backend, Get());
    return backend->Read(target);
  }
  base::Status Write(std::string_view target, std::string_view blob) override {
    ASSIGN_OR_RETURN(Backend * backend, Get());
    return backend->Write(target, blob);
  }
  base::Status Delete(std::string_view target) override {
    ASSIGN_OR_RETURN(Backend * backend, Get());
    return backend->Delete(target);
  }
  base::Result<std::vector<Credential>> Enumerate(std::string_view prefix) override {
    ASSIGN_OR_RETURN(Backend * backend, Get());
    return backend->Enumerate(prefix);
  }
  base::Result<Credential> CreateIfAbsent(std::string_view target, std::string_view blob) override {
    ASSIGN_OR_RETURN(Backend * backend, Get());
    return backend->CreateIfAbsent(target, blob);
  }

 private:
  base::Result<Backend*> Get() {
    std::lock_guard lock(mu_);
    if (opened_ == nullptr) {
      SystemBackendOptions options = options_;
      if (options.state_directory.empty()) {
        ASSIGN_OR_RETURN(options.state_directory, DefaultStateDirectory());
      }
      ASSIGN_OR_RETURN(SystemBackend system, OpenSystemBackend(options));
      opened_ = std::move(system.backend);
    }
    return opened_.get();
  }

  const SystemBackendOptions options_;
  std::mutex mu_;
  std::shared_ptr<Backend> opened_;
};

}  // namespace

std::shared_ptr<Backend> SystemBackendOnDemand(SystemBackendOptions options) {
  return std::make_shared<OnDemandBackend>(std::move(options));
}

base::Result<std::string> DefaultStateDirectory(const platform::EnvLookup& env) {
  ASSIGN_OR_RETURN(std::string local, platform::LocalAppDataDir(env));
  return local + "/Morvane";
}

}  // namespace credentialstore
