// The backend choice and its record. The credential directory is made in either case, because
// the lock that keeps two processes from creating two device ids (or two choices) lives there.
// The record is compact JSON:
//   {"schema_version":"morvane.credential-backend/v1","backend":"secret_service"|"files"}
#include "credentialstore/system_backend.h"

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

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
#include "platform/fs.h"
#include "platform/secret_service.h"

namespace credentialstore {
namespace {

constexpr std::string_view kChoiceSchema = "morvane.credential-backend/v1";
constexpr std::uint64_t kMaxChoiceBytes = 1024;

base::Error InvalidChoice() { return base::Error::WithCause("invalid credential backend record", kErrInvalid); }

std::string ChoicePath(const std::string& directory) { return directory + "/" + std::string(kBackendChoiceFileName); }

// The recorded choice, or nothing when none was recorded yet.
base::Result<std::optional<BackendKind>> ReadChoice(const std::string& directory) {
  auto text = platform::ReadFileNoFollow(ChoicePath(directory), kMaxChoiceBytes);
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

// Records `kind` unless another process recorded a choice first, and answers the choice that
// stands.
base::Result<BackendKind> RecordChoice(const std::string& directory, const std::string& lock_path, BackendKind kind) {
  ASSIGN_OR_RETURN(platform::FileLock lock, LockAcrossProcesses(lock_path));
  ASSIGN_OR_RETURN(std::optional<BackendKind> recorded, ReadChoice(directory));
  if (recorded.has_value()) return *recorded;
  RETURN_IF_ERROR(WriteChoice(directory, kind));
  return kind;
}

base::Result<bool> HoldsRecords(Backend& backend) {
  ASSIGN_OR_RETURN(std::vector<Credential> records, backend.Enumerate(""));
  return !records.empty();
}

// The recorded Secret Service is out of reach, for `cause` (already told so by its backend, or
// not asked at all).
base::Error Unreachable(const std::optional<base::Error>& cause) {
  if (cause.has_value() && cause->Is(kErrStoreUnreachable)) return *cause;
  base::Error why = cause.value_or(base::Error::New("the Secret Service is not asked in this process"));
  return base::Error::Join(kErrStoreUnavailable, base::Error::Join(kErrStoreUnreachable, why));
}

base::Error Locked() { return base::Error::Join(kErrStoreUnavailable, base::Error(kErrStoreLocked)); }

// The Secret Service of this process, or why there is none: out of reach (or not asked), or
// interrupted (the one failure a caller passes on rather than answers by another store).
struct ServiceConnection {
  std::unique_ptr<SecretServiceBackend> service;
  std::optional<base::Error> unreached;
};

base::Result<ServiceConnection> ConnectService(const SystemBackendOptions& options, const std::string& lock_path) {
  ServiceConnection out;
  if (!options.try_secret_service) return out;
  auto connected = SecretServiceBackend::Connect(lock_path, options.probe_timeout, options.interrupt);
  if (connected.ok()) {
    out.service = std::move(*connected);
  } else if (base::IsContextError(connected.error())) {
    return connected.error();
  } else {
    out.unreached = connected.error();
  }
  return out;
}

// Whether this user's records are in the files, found without making the credential directory.
base::Result<bool> FilesHoldRecords(const std::string& directory) {
  auto found = platform::Lstat(directory);
  if (!found.ok()) {
    if (found.error().Is(platform::kNotExist)) return false;
    return found.error();
  }
  ASSIGN_OR_RETURN(std::unique_ptr<FileBackend> files, FileBackend::Open(directory));
  return HoldsRecords(*files);
}

// The Secret Service before anything was stored in it. A service that answers may still keep
// nothing (a keyring nobody can unlock), and recording such a one would send every later process
// to it, with or without its bus. So the first record stored decides: read back the same, the
// Secret Service is recorded; refused, the files are, and keep it and every record after it.
// Until then each call first looks for what another process settled meanwhile: a recorded
// choice, or records of this user in the files.
class UnprovenSecretService final : public Backend {
 public:
  UnprovenSecretService(std::unique_ptr<Backend> service, std::unique_ptr<Backend> files, std::string directory,
                        std::string lock_path)
      : service_(std::move(service)),
        files_(std::move(files)),
        directory_(std::move(directory)),
        lock_path_(std::move(lock_path)) {}

  base::Result<Credential> Read(std::string_view target) override {
    ASSIGN_OR_RETURN(Backend * backend, Current());
    return backend->Read(target);
  }
  base::Status Write(std::string_view target, std::string_view blob) override {
    base::Result<Credential> kept = Keep(target, [&](Backend& backend) -> base::Result<Credential> {
      RETURN_IF_ERROR(backend.Write(target, blob));
      return Credential{std::string(target), std::string(blob)};
    });
    if (!kept.ok()) return kept.error();
    return base::Ok();
  }
  base::Status Delete(std::string_view target) override {
    ASSIGN_OR_RETURN(Backend * backend, Current());
    return backend->Delete(target);
  }
  base::Result<std::vector<Credential>> Enumerate(std::string_view prefix) override {
    ASSIGN_OR_RETURN(Backend * backend, Current());
    return backend->Enumerate(prefix);
  }
  base::Result<Credential> CreateIfAbsent(std::string_view target, std::string_view blob) override {
    return Keep(target, [&](Backend& backend) { return backend.CreateIfAbsent(target, blob); });
  }

  Placement Where() {
    Placement placement;
    placement.directory = directory_;
    placement.secret_service_answers = true;
    auto current = Current();
    placement.kind = current.ok() && *current == files_.get() ? BackendKind::kFiles : BackendKind::kSecretService;
    std::lock_guard lock(mu_);
    placement.secret_service_refusal = refusal_;
    return placement;
  }

 private:
  using Store = std::function<base::Result<Credential>(Backend&)>;

  // The settled backend, or the Secret Service while nothing is settled.
  base::Result<Backend*> Current() {
    ASSIGN_OR_RETURN(Backend * settled, Settled());
    return settled != nullptr ? settled : service_.get();
  }

  // The backend another process (or an earlier call) settled on, or null while none is.
  base::Result<Backend*> Settled() {
    std::lock_guard lock(mu_);
    if (settled_ != nullptr) return settled_;
    ASSIGN_OR_RETURN(std::optional<BackendKind> recorded, ReadChoice(directory_));
    if (!recorded.has_value()) {
      // Records in the files were stored by a process that saw no Secret Service: they stay.
      ASSIGN_OR_RETURN(bool files_have_records, HoldsRecords(*files_));
      if (!files_have_records) return nullptr;
      ASSIGN_OR_RETURN(recorded, RecordChoice(directory_, lock_path_, BackendKind::kFiles));
    }
    settled_ = *recorded == BackendKind::kFiles ? files_.get() : service_.get();
    return settled_;
  }

  void Settle(BackendKind kind, std::optional<base::Error> refusal) {
    std::lock_guard lock(mu_);
    settled_ = kind == BackendKind::kFiles ? files_.get() : service_.get();
    if (refusal.has_value()) refusal_ = std::move(refusal);
  }

  // Stores the first record in the Secret Service and settles by the outcome; once settled,
  // stores where that is.
  base::Result<Credential> Keep(std::string_view target, const Store& store) {
    ASSIGN_OR_RETURN(Backend * settled, Settled());
    if (settled != nullptr) return store(*settled);
    base::Result<Credential> stored = store(*service_);
    std::optional<base::Error> refusal;
    if (!stored.ok()) {
      refusal = stored.error();
    } else if (auto kept = service_->Read(target); !kept.ok() || kept->blob != stored->blob) {
      refusal = kept.ok() ? base::Error::New("secret service kept another value than it was given") : kept.error();
    }
    ASSIGN_OR_RETURN(BackendKind chosen,
                     RecordChoice(directory_, lock_path_,
                                  refusal.has_value() ? BackendKind::kFiles : BackendKind::kSecretService));
    if (chosen == BackendKind::kSecretService) {
      Settle(chosen, std::nullopt);
      // Another process proved the service first: it keeps the records, and this process cannot
      // store in it.
      if (refusal.has_value()) return Locked();
      return stored;
    }
    // A record that did reach the service (read back or not) while the files were chosen is no
    // record of the chosen store, and nothing would look for it there again.
    if (stored.ok()) base::ConsumeError(service_->Delete(target));
    Settle(chosen, std::move(refusal));
    return store(*files_);
  }

  const std::unique_ptr<Backend> service_;
  const std::unique_ptr<Backend> files_;
  const std::string directory_;
  const std::string lock_path_;
  std::mutex mu_;
  Backend* settled_ = nullptr;              // guarded by mu_
  std::optional<base::Error> refusal_;      // guarded by mu_
};

bool SecretServiceAnswers(const SystemBackendOptions& options, const std::string& lock_path) {
  auto connection = ConnectService(options, lock_path);
  return connection.ok() && connection->service != nullptr;
}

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
  ASSIGN_OR_RETURN(std::optional<BackendKind> recorded, ReadChoice(directory));
  if (recorded == BackendKind::kFiles) return SystemBackend{std::move(files), BackendKind::kFiles};

  ASSIGN_OR_RETURN(ServiceConnection connection, ConnectService(options, lock_path));
  std::unique_ptr<SecretServiceBackend> service = std::move(connection.service);
  if (recorded == BackendKind::kSecretService) {
    if (service == nullptr) return Unreachable(connection.unreached);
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
  return SystemBackend{std::make_shared<UnprovenSecretService>(std::move(service), std::move(files), directory, lock_path),
                       BackendKind::kSecretService};
}

base::Result<Placement> InspectSystemBackend(const SystemBackendOptions& options) {
  std::string state_directory = options.state_directory;
  if (state_directory.empty()) {
    ASSIGN_OR_RETURN(state_directory, DefaultStateDirectory());
  }
  Placement placement;
  placement.directory = state_directory + "/" + std::string(kCredentialDirectoryName);
  if (platform::HasCredentialManager()) {
    placement.kind = BackendKind::kCredentialManager;
    return placement;
  }
  ASSIGN_OR_RETURN(std::optional<BackendKind> recorded, ReadChoice(placement.directory));
  ASSIGN_OR_RETURN(ServiceConnection connection,
                   ConnectService(options, placement.directory + "/" + std::string(kLockFileName)));
  // Counted without unlocking anything: a look asks the person nothing.
  std::optional<platform::SecretCount> count;
  if (connection.service != nullptr) {
    auto counted = connection.service->Count();
    if (counted.ok()) {
      count = *counted;
    } else if (base::IsContextError(counted.error())) {
      return counted.error();
    } else {
      connection.unreached = counted.error();
    }
  }
  placement.secret_service_answers = count.has_value();
  if (recorded == BackendKind::kFiles) {
    placement.kind = BackendKind::kFiles;
    return placement;
  }
  if (recorded == BackendKind::kSecretService) {
    placement.kind = BackendKind::kSecretService;
    if (!count.has_value()) {
      placement.unavailable = Unreachable(connection.unreached);
    } else if (count->locked > 0) {
      placement.unavailable = Locked();
    }
    return placement;
  }
  // Nothing recorded: where OpenSystemBackend keeps this process's records.
  if (!count.has_value()) {
    placement.kind = BackendKind::kFiles;
    return placement;
  }
  ASSIGN_OR_RETURN(bool files_have_records, FilesHoldRecords(placement.directory));
  placement.kind = files_have_records && count->items == 0 ? BackendKind::kFiles : BackendKind::kSecretService;
  if (placement.kind == BackendKind::kSecretService && count->locked > 0) placement.unavailable = Locked();
  return placement;
}

base::Result<Credential> OnDemandSystemBackend::Read(std::string_view target) {
  ASSIGN_OR_RETURN(Backend * backend, Get());
  return backend->Read(target);
}

base::Status OnDemandSystemBackend::Write(std::string_view target, std::string_view blob) {
  ASSIGN_OR_RETURN(Backend * backend, Get());
  return backend->Write(target, blob);
}

base::Status OnDemandSystemBackend::Delete(std::string_view target) {
  ASSIGN_OR_RETURN(Backend * backend, Get());
  return backend->Delete(target);
}

base::Result<std::vector<Credential>> OnDemandSystemBackend::Enumerate(std::string_view prefix) {
  ASSIGN_OR_RETURN(Backend * backend, Get());
  return backend->Enumerate(prefix);
}

base::Result<Credential> OnDemandSystemBackend::CreateIfAbsent(std::string_view target, std::string_view blob) {
  ASSIGN_OR_RETURN(Backend * backend, Get());
  return backend->CreateIfAbsent(target, blob);
}

base::Result<Backend*> OnDemandSystemBackend::Get() {
  std::lock_guard lock(mu_);
  if (!opened_.has_value()) {
    SystemBackendOptions options = options_;
    if (options.state_directory.empty()) {
      ASSIGN_OR_RETURN(options.state_directory, DefaultStateDirectory());
    }
    ASSIGN_OR_RETURN(SystemBackend system, OpenSystemBackend(options));
    opened_ = std::move(system);
    directory_ = options.state_directory + "/" + std::string(kCredentialDirectoryName);
  }
  return opened_->backend.get();
}

base::Result<Placement> OnDemandSystemBackend::Where() {
  ASSIGN_OR_RETURN(Backend * backend, Get());
  if (auto* unproven = dynamic_cast<UnprovenSecretService*>(backend)) return unproven->Where();
  Placement placement;
  {
    std::lock_guard lock(mu_);
    placement.kind = opened_->kind;
    placement.directory = directory_;
  }
  placement.secret_service_answers =
      placement.kind == BackendKind::kSecretService ||
      (placement.kind == BackendKind::kFiles &&
       SecretServiceAnswers(options_, placement.directory + "/" + std::string(kLockFileName)));
  return placement;
}

std::shared_ptr<OnDemandSystemBackend> SystemBackendOnDemand(SystemBackendOptions options) {
  return std::make_shared<OnDemandSystemBackend>(std::move(options));
}

base::Result<std::string> DefaultStateDirectory(const platform::EnvLookup& env) {
  ASSIGN_OR_RETURN(std::string local, platform::LocalAppDataDir(env));
  return local + "/Morvane";
}

}  // namespace credentialstore
