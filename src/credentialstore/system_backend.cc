// The backend choice. The credential directory is made in either case, because the lock that
// keeps two processes from creating two device ids lives there.
#include "credentialstore/system_backend.h"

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

base::Result<std::string> DefaultStateDirectory(const platform::EnvLookup& env) {
  ASSIGN_OR_RETURN(std::string local, platform::LocalAppDataDir(env));
  return local + "/Morvane";
}

}  // namespace credentialstore
