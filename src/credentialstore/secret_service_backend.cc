// Credential records as items of the desktop's Secret Service: the item's key is the folded
// target and its label the target as stored, which must agree.
#include "credentialstore/secret_service_backend.h"

#include "credentialstore/cross_process_lock.h"
#include "credentialstore/errors.h"
#include "credentialstore/target_name.h"
#include "platform/error.h"
#include "platform/session_bus.h"

namespace credentialstore {
namespace {

constexpr const char* kStoreName = "morvane";

base::Result<Credential> ItemRecord(const platform::SecretItem& item) {
  if (FoldTarget(item.label) != item.key) return kErrInvalid;
  Credential record{item.label, item.secret};
  if (!CheckRecord(record.target, record.blob).ok()) return kErrInvalid;
  return record;
}

// A failure of the service told as the store's own cause: a keyring that stays locked, or a bus
// (or a service on it) out of reach. The interrupt's error, and any other, stay themselves.
base::Error StoreFailure(const base::Error& error) {
  if (error.Is(platform::kSecretsLocked)) {
    return base::Error::Join(kErrStoreUnavailable, base::Error::Join(kErrStoreLocked, error));
  }
  if (!base::IsContextError(error) && (error.Is(platform::kUnavailable) || error.Is(platform::kBusUnanswered))) {
    return base::Error::Join(kErrStoreUnavailable, base::Error::Join(kErrStoreUnreachable, error));
  }
  return error;
}

template <class T>
base::Result<T> Told(base::Result<T> result) {
  if (!result.ok()) return StoreFailure(result.error());
  return result;
}

base::Result<std::vector<platform::SecretItem>> SearchItems(platform::SecretService& service, const std::string* key) {
  return Told(service.Search(key));
}

}  // namespace

SecretServiceBackend::SecretServiceBackend(std::unique_ptr<platform::SecretService> service, std::string lock_path)
    : service_(std::move(service)), lock_path_(std::move(lock_path)) {}

SecretServiceBackend::~SecretServiceBackend() = default;

base::Result<std::unique_ptr<SecretServiceBackend>> SecretServiceBackend::Connect(
    std::string lock_path, std::chrono::milliseconds probe_timeout, base::Context interrupt) {
  ASSIGN_OR_RETURN(auto service,
                   Told(platform::SecretService::Connect(kStoreName, probe_timeout, std::move(interrupt))));
  return std::unique_ptr<SecretServiceBackend>(new SecretServiceBackend(std::move(service), std::move(lock_path)));
}

base::Result<Credential> SecretServiceBackend::Read(std::string_view target) {
  const std::string folded = FoldTarget(target);
  ASSIGN_OR_RETURN(std::vector<platform::SecretItem> items, SearchItems(*service_, &folded));
  if (items.empty()) return kErrNotFound;
  // Items of one key replace each other, so a second one was made behind the store's back.
  if (items.size() > 1) return kErrInvalid;
  return ItemRecord(items.front());
}

base::Status SecretServiceBackend::Write(std::string_view target, std::string_view blob) {
  RETURN_IF_ERROR(CheckRecord(target, blob));
  ASSIGN_OR_RETURN(platform::FileLock lock, LockAcrossProcesses(lock_path_));
  return WriteLocked(target, blob);
}

base::Status SecretServiceBackend::WriteLocked(std::string_view target, std::string_view blob) {
  base::Status stored = service_->Store(FoldTarget(target), std::string(target), std::string(blob));
  if (!stored.ok()) return StoreFailure(stored.error());
  return base::Ok();
}

base::Status SecretServiceBackend::Delete(std::string_view target) {
  ASSIGN_OR_RETURN(platform::FileLock lock, LockAcrossProcesses(lock_path_));
  ASSIGN_OR_RETURN(bool removed, Told(service_->Clear(FoldTarget(target))));
  if (!removed) return kErrNotFound;
  return base::Ok();
}

base::Result<std::vector<Credential>> SecretServiceBackend::Enumerate(std::string_view prefix) {
  ASSIGN_OR_RETURN(std::vector<platform::SecretItem> items, SearchItems(*service_, nullptr));
  std::vector<Credential> found;
  for (const platform::SecretItem& item : items) {
    // The key is the folded target, so an item is placed in a namespace before it is judged. A
    // key that is not in folded form was not made by this backend and no Delete could reach it.
    if (FoldTarget(item.key) != item.key || !HasFoldedPrefix(item.key, prefix)) continue;
    auto record = ItemRecord(item);
    found.push_back(record.ok() ? std::move(*record) : Credential{item.key, "", true});
  }
  return found;
}

base::Result<Credential> SecretServiceBackend::CreateIfAbsent(std::string_view target, std::string_view blob) {
  RETURN_IF_ERROR(CheckRecord(target, blob));
  // The service has no create-only call; the lock every writer takes stands in for one.
  ASSIGN_OR_RETURN(platform::FileLock lock, LockAcrossProcesses(lock_path_));
  auto existing = Read(target);
  if (existing.ok() || !existing.error().Is(kErrNotFound)) return existing;
  RETURN_IF_ERROR(WriteLocked(target, blob));
  return Read(target);
}

base::Result<platform::SecretCount> SecretServiceBackend::Count() { return Told(service_->Count()); }

}  // namespace credentialstore
