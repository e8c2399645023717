// The backend choice and its record. The credential directory is made in either case, because
// the lock that keeps two processes from creating two device ids (or two choices) lives there.
// The record is compact JSON:
//   {"schema_version":"morvane.credential-backend/v1","backend":"secret_service"|"files"}
#include "credentialstore/system_backend.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "credentialstore/credential_manager_backend.h"
#include "credentialstore/cross_process_lock.h"
#include "credentialstore/errors.h"
#include "credentialstore/file_backend.h"
#include "credentialstore/secret_service_backend.h"
#include "jsonio/read.h"
#include "jsonio/write.h"
#include "platform/app_dirs.h"
#include "platform/atomic_file.h"
#include "platform/credential_manager.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/file_lock.h"

namespace credentialstore {
namespace {

constexpr std::string_view kChoiceSchema = "morvane.credential-backend/v1";
constexpr std::uint64_t kMaxChoiceBytes = 1024;

base::Error InvalidChoice() { return base::Error::WithCause("invalid credential backend record", kErrInvalid); }

// The recorded choice, or nothing when none was recorded yet.
base::Result<std::optional<BackendKind>> ReadChoice(const std::string& path) {
  auto text = platform::ReadFileNoFollow(path, kMaxChoiceBytes);
  if (!text.ok()) {
    if (text.error().Is(platform::kNotExist)) return std::optional<BackendKind>();
    return text.error().Wrap("credential backend record");
  }
  auto value = jsonio::Parse(*text, jsonio::ReadOptions{.max_bytes = kMaxChoiceBytes});
  if (!value.ok() || !value->is_object() || value->members().size() != 2) return InvalidChoice();
  const jsonio::Value* schema = value->Find("schema_version");
  const jsonio::Value* backend = value->Find("backend");
  if (schema == nullptr || schema->string_value() != kChoiceSchema || backend == nullptr) return InvalidChoice();
  for (BackendKind kind : {BackendKind::kSecretService, BackendKind::kFiles}) {
    if (backend->is_string() && backend->string_value() == ToString(kind)) return std::optional(kind);
  }
  return InvalidChoice();
}

base::Status WriteChoice(const std::string& directory, BackendKind kind) {
  jsonio::Writer w(jsonio::Escaping::kHtmlSafe);
  w.BeginObject().Key("schema_version").String(kChoiceSchema).Key("backend").String(ToString(kind)).EndObject();
  ASSIGN_OR_RETURN(std::string text, std::move(w).Finish());
  platform::AtomicWriteOptions options;
  options.verify = true;
  return platform::WriteFileAtomic(directory, std::string(kBackendChoiceFileName), text, options);
}

base::Result<bool> HoldsRecords(Backend& backend) {
  ASSIGN_OR_RETURN(std::vector<Credential> records, backend.Enumerate(""));
  return !records.empty();
}

// The Secret Service before anything was stored in it. A service that answers may still keep
// nothing (a keyring nobody can unlock), and recording such a one would send every later process
// to it, with or without its bus. So the choice is recorded only once a record was stored here
// and read back the same; until then nothing binds a later process.
class UnprovenSecretService final : public Backend {
 public:
  UnprovenSecretService(std::unique_ptr<Backend> service, std::string directory, std::string lock_path)
      : service_(std::move(service)), directory_(std::move(directory)), lock_path_(std::move(lock_path)) {}

  base::Result<Credential> Read(std::string_view target) override { return service_->Read(target); }
  base::Status Write(std::string_view target, std::string_view blob) override {
    RETURN_IF_ERROR(service_->Write(target, blob));
    return Kept(target, blob);
  }
  base::Status Delete(std::string_view target) override { return service_->Delete(target); }
  base::Result<std::vector<Credential>> Enumerate(std::string_view prefix) override {
    return service_->Enumerate(prefix);
  }
  base::Result<Credential> CreateIfAbsent(std::string_view target, std::string_view blob) override {
    ASSIGN_OR_RETURN(Credential stored, service_->CreateIfAbsent(target, blob));
    RETURN_IF_ERROR(Kept(target, stored.blob));
    return stored;
  }

 private:
  // Reads the record back; when it holds what was stored, records the Secret Service as the
  // choice, unless another process recorded one first.
  base::Status Kept(std::string_view target, std::string_view blob) {
    if (recorded_) return base::Ok();
    auto stored = service_->Read(target);
    if (!stored.ok() || stored->blob != blob) return base::Error(kErrStoreUnavailable);
    ASSIGN_OR_RETURN(platform::FileLock lock, LockAcrossProcesses(lock_path_));
    ASSIGN_OR_RETURN(std::optional<BackendKind> recorded,
                     ReadChoice(directory_ + "/" + std::string(kBackendChoiceFileName)));
    if (!recorded.has_value()) RETURN_IF_ERROR(WriteChoice(directory_, BackendKind::kSecretService));
    recorded_ = true;
    return base::Ok();
  }

  std::unique_ptr<Backend> service_;
  const std::string directory_;
  const std::string lock_path_;
  std::atomic<bool> recorded_{false};
};

}  // namespace

std::string_view ToString(BackendKind kind) {
  switch (kind) {
    case BackendKind::kSecretService:
      return "secret_service";
    case BackendKind::kFiles:
      return "files";
    case BackendKind::kCredentialManager:
      return "credential_manager";
  }
  return "files";
}

base::Result<SystemBackend> OpenSystemBackend(const SystemBackendOptions& options) {
  const std::string directory = options.state_directory + "/" + std::string(kCredentialDirectoryName);
  const std::string lock_path = directory + "/" + std::string(kLockFileName);
  ASSIGN_OR_RETURN(std::unique_ptr<FileBackend> files, FileBackend::Open(directory));
  // The system's own store keeps every process of the user to one set of records by itself; the
  // directory still holds the lock its writers take.
  if (platform::HasCredentialManager()) {
    return SystemBackend{std::make_shared<CredentialManagerBackend>(lock_path), BackendKind::kCredentialManager};
  }
  // Held across reading, making and recording the choice, so two first processes make one. Only
  // reads of the records happen under it: every backend write takes the same lock.
  ASSIGN_OR_RETURN(platform::FileLock lock, LockAcrossProcesses(lock_path));
  ASSIGN_OR_RETURN(std::optional<BackendKind> recorded, ReadChoice(directory + "/" + std::string(kBackendChoiceFileName)));
  if (recorded == BackendKind::kFiles) return SystemBackend{std::move(files), BackendKind::kFiles};

  std::unique_ptr<SecretServiceBackend> service;
  if (options.try_secret_service) {
    auto connected = SecretServiceBackend::Connect(lock_path, options.probe_timeout);
    if (connected.ok()) service = std::move(*connected);
  }
  if (recorded == BackendKind::kSecretService) {
    if (service == nullptr) return base::Error(kErrStoreUnavailable);
    return SystemBackend{std::move(service), BackendKind::kSecretService};
  }
  // Nothing recorded. Without the Secret Service nothing can be told about the records it may
  // hold, so the files serve this process and the choice waits for one that can see both.
  if (service == nullptr) return SystemBackend{std::move(files), BackendKind::kFiles};
  ASSIGN_OR_RETURN(bool service_has_records, HoldsRecords(*service));
  ASSIGN_OR_RETURN(bool files_have_records, HoldsRecords(*files));
  if (files_have_records && !service_has_records) {
    RETURN_IF_ERROR(WriteChoice(directory, BackendKind::kFiles));
    return SystemBackend{std::move(files), BackendKind::kFiles};
  }
  // Records already in the service were stored there: it keeps them.
  if (service_has_records) {
    RETURN_IF_ERROR(WriteChoice(directory, BackendKind::kSecretService));
    return SystemBackend{std::move(service), BackendKind::kSecretService};
  }
  return SystemBackend{std::make_shared<UnprovenSecretService>(std::move(service), directory, lock_path),
                       BackendKind::kSecretService};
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
