// In-memory records keyed by the folded target name.
#include "credentialstore/memory_backend.h"

#include "credentialstore/errors.h"
#include "credentialstore/target_name.h"

namespace credentialstore {

// The return statement copies the record while the lock is still held, so a later Write or Delete
// cannot change what the caller received.
base::Result<Credential> MemoryBackend::Read(std::string_view target) {
  std::lock_guard lock(mu_);
  auto it = records_.find(FoldTarget(target));
  if (it == records_.end()) return kErrNotFound;
  return it->second;
}

base::Status MemoryBackend::Write(std::string_view target, std::string_view blob) {
  // Checked before the lock is taken, so a refused record leaves the map as it was.
  RETURN_IF_ERROR(CheckRecord(target, blob));
  std::lock_guard lock(mu_);
  records_[FoldTarget(target)] = Credential{std::string(target), std::string(blob)};
  return base::Ok();
}

base::Status MemoryBackend::Delete(std::string_view target) {
  std::lock_guard lock(mu_);
  if (records_.erase(FoldTarget(target)) == 0) return kErrNotFound;
  return base::Ok();
}

// Keys are stored already folded, so they are matched as they are. No match gives an empty list,
// not kErrNotFound.
base::Result<std::vector<Credential>> MemoryBackend::Enumerate(std::string_view prefix) {
  std::lock_guard lock(mu_);
  std::vector<Credential> found;
  for (const auto& [key, record] : records_) {
    if (HasFoldedPrefix(key, prefix)) found.push_back(record);
  }
  return found;
}

// try_emplace leaves an existing entry untouched and points at it, so the caller gets whichever
// record came first. Lookup and insertion share one hold of the lock.
base::Result<Credential> MemoryBackend::CreateIfAbsent(std::string_view target, std::string_view blob) {
  RETURN_IF_ERROR(CheckRecord(target, blob));
  std::lock_guard lock(mu_);
  return records_.try_emplace(FoldTarget(target), Credential{std::string(target), std::string(blob)}).first->second;
}

}  // namespace credentialstore
