// Credential records as generic credentials of the Credential Manager.
#include "credentialstore/credential_manager_backend.h"

#include "credentialstore/cross_process_lock.h"
#include "credentialstore/errors.h"
#include "credentialstore/target_name.h"
#include "platform/credential_manager.h"
#include "platform/error.h"

namespace credentialstore {
namespace {

constexpr std::string_view kUserName = "Morvane";

// What the system answered, in the store's terms: a missing credential is kErrNotFound, a name
// the system cannot take or give back kErrInvalid; any other failure is the system's own error.
base::Error StoreError(const base::Error& error) {
  if (error.Is(platform::kNotExist)) return base::Error::WithCause(error.message(), kErrNotFound);
  if (error.Is(platform::kInvalidArgument)) return base::Error::WithCause(error.message(), kErrInvalid);
  return error;
}

// A credential holds a record when its name is the one asked for (ignoring case, by the store's
// own folding as well as the system's) and its blob has the record's shape.
base::Result<Credential> StoredRecord(platform::GenericCredential stored, std::string_view folded_target) {
  if (FoldTarget(stored.target) != folded_target) return kErrInvalid;
  if (!CheckRecord(stored.target, stored.blob).ok()) return kErrInvalid;
  return Credential{std::move(stored.target), std::move(stored.blob)};
}

base::Status CheckWritable(std::string_view target, std::string_view blob) {
  RETURN_IF_ERROR(CheckRecord(target, blob));
  if (blob.size() > platform::kMaxCredentialBlobBytes) {
    return base::Error::WithCause("record of " + std::to_string(blob.size()) + " bytes is more than the system keeps",
                                  kErrInvalid);
  }
  return base::Ok();
}

}  // namespace

base::Result<Credential> CredentialManagerBackend::Read(std::string_view target) {
  auto stored = platform::ReadCredential(target);
  if (!stored.ok()) return StoreError(stored.error());
  return StoredRecord(std::move(*stored), FoldTarget(target));
}

base::Status CredentialManagerBackend::Write(std::string_view target, std::string_view blob) {
  RETURN_IF_ERROR(CheckWritable(target, blob));
  ASSIGN_OR_RETURN(platform::FileLock lock, LockAcrossProcesses(lock_path_));
  return WriteLocked(target, blob);
}

base::Status CredentialManagerBackend::WriteLocked(std::string_view target, std::string_view blob) {
  if (auto written = platform::WriteCredential(target, blob, kUserName); !written.ok()) {
    return StoreError(written.error());
  }
  // A credential replaced under a name of another case may keep the old name; the record takes
  // the new one, so it is written once more under it.
  auto stored = platform::ReadCredential(target);
  if (!stored.ok()) return StoreError(stored.error());
  if (stored->target == target) return base::Ok();
  if (auto removed = platform::DeleteCredential(target); !removed.ok()) return StoreError(removed.error());
  if (auto written = platform::WriteCredential(target, blob, kUserName); !written.ok()) {
    return StoreError(written.error());
  }
  return base::Ok();
}

base::Status CredentialManagerBackend::Delete(std::string_view target) {
  ASSIGN_OR_RETURN(platform::FileLock lock, LockAcrossProcesses(lock_path_));
  if (auto removed = platform::DeleteCredential(target); !removed.ok()) return StoreError(removed.error());
  return base::Ok();
}

base::Result<std::vector<Credential>> CredentialManagerBackend::Enumerate(std::string_view prefix) {
  auto listed = platform::EnumerateCredentials(prefix);
  if (!listed.ok()) return StoreError(listed.error());
  std::vector<Credential> found;
  for (platform::GenericCredential& stored : *listed) {
    const std::string folded = FoldTarget(stored.target);
    // The system's matching ignores case by its own rules; the store's folding has the last word.
    if (!HasFoldedPrefix(folded, prefix)) continue;
    std::string target = stored.target;
    auto record = StoredRecord(std::move(stored), folded);
    found.push_back(record.ok() ? std::move(*record) : Credential{std::move(target), "", true});
  }
  return found;
}

base::Result<Credential> CredentialManagerBackend::CreateIfAbsent(std::string_view target, std::string_view blob) {
  RETURN_IF_ERROR(CheckWritable(target, blob));
  ASSIGN_OR_RETURN(platform::FileLock lock, LockAcrossProcesses(lock_path_));
  auto existing = Read(target);
  if (existing.ok() || !existing.error().Is(kErrNotFound)) return existing;
  RETURN_IF_ERROR(WriteLocked(target, blob));
  return Read(target);
}

}  // namespace credentialstore
