/*
 * Lists the backend's records under one prefix, checks each by decoding it, and deletes those that
 * fail, stopping at the first deletion error other than a missing record.
 */
#include "localsync/pull_secret_sweep.h"

#include "credentialstore/errors.h"
#include "credentialstore/records.h"

namespace localsync {
namespace {

// The record's name carries exactly the prefix and the id of the valid secret it holds.
bool Healthy(const credentialstore::Credential& record, std::string_view prefix) {
  if (!record.target.starts_with(prefix)) return false;
  if (record.blob.size() < credentialstore::kMinBlobBytes || record.blob.size() > credentialstore::kMaxBlobBytes) {
    return false;
  }
  auto secret = credentialstore::DecodePullOperation(record.blob);
  // The prefix test above keeps the substr offset within the name, so a name equal to the prefix
  // gives an empty id instead of throwing.
  return secret.ok() && secret->operation_id == std::string_view(record.target).substr(prefix.size()) &&
         credentialstore::ValidPullOperation(*secret);
}

}  // namespace

base::Status SweepDamagedPullOperations(credentialstore::Backend& backend, std::string_view prefix) {
  ASSIGN_OR_RETURN(auto records, backend.Enumerate(prefix));
  for (const credentialstore::Credential& record : records) {
    if (Healthy(record, prefix)) continue;
    auto removed = backend.Delete(record.target);
    // A record that is already gone counts as removed.
    if (!removed.ok() && !removed.error().Is(credentialstore::kErrNotFound)) return removed.error();
  }
  return base::Ok();
}

}  // namespace localsync
