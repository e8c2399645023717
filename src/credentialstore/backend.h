// The small interface the credential store keeps its records behind: generic records of 1 to
// 5,120 bytes named by a target, with target names compared case-insensitively. One backend per
// system facility (the Secret Service, owner-only files, memory for tests); the store above it
// decides what the records hold.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace credentialstore {

// The size bounds of a record's blob.
inline constexpr std::size_t kMinBlobBytes = 1;
inline constexpr std::size_t kMaxBlobBytes = 5120;

// One stored record. `target` is the name as it was stored, which may differ in case from the
// name a caller asked for.
struct Credential {
  std::string target;
  std::string blob;
  // Listed by Enumerate only: the entry stored under `target` holds no readable record (and
  // `blob` is empty). Deleting `target` removes it.
  bool damaged = false;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // The record whose target equals `target` ignoring case; kErrNotFound when there is none.
  virtual base::Result<Credential> Read(std::string_view target) = 0;
  // Creates or replaces the record of `target` (a replaced record takes the new name's case).
  virtual base::Status Write(std::string_view target, std::string_view blob) = 0;
  // Removes the record of `target`; kErrNotFound when there is none.
  virtual base::Status Delete(std::string_view target) = 0;
  // Every record whose target begins with `prefix` ignoring case, in no particular order; an
  // empty list when there is none. A damaged entry is judged only once its name is known to be
  // under `prefix`: then it is listed as damaged, one entry among the others; one whose name
  // cannot be read is no listing's record and is left out. Damage never fails the listing.
  virtual base::Result<std::vector<Credential>> Enumerate(std::string_view prefix) = 0;
  // Writes `blob` only when no record of `target` exists, atomically with respect to other
  // processes using the same store, and answers the record stored afterwards (the new one or
  // the one that was already there).
  virtual base::Result<Credential> CreateIfAbsent(std::string_view target, std::string_view blob) = 0;
};

}  // namespace credentialstore
