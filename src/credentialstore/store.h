// The credential store: this machine's device id, the device's installation (its login with the
// service) and the secrets of pull operations under way, kept as records of a system secret
// backend and namespaced by local profile so hosts and the test distribution never see each
// other's secrets. The store has no memory of its own; every call reads or writes the backend.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "credentialstore/backend.h"
#include "credentialstore/errors.h"
#include "credentialstore/profile.h"
#include "credentialstore/records.h"
#include "crypto/random.h"
#include "uuid/uuid.h"

namespace credentialstore {

// The device's installation records.
class Store {
 public:
  virtual ~Store() = default;
  // Removes the installation; a missing one counts as removed. The device id stays.
  virtual base::Status DeleteInstallation(const base::Context& ctx) = 0;
  // This machine's device id, created on first demand.
  virtual base::Result<uuid::UUID> DeviceID(const base::Context& ctx) = 0;
  virtual base::Result<Installation> LoadInstallation(const base::Context& ctx) = 0;
  // Stores the installation and makes its device id this machine's.
  virtual base::Status SaveInstallation(const base::Context& ctx, const Installation& installation) = 0;
};

// The secrets of pull operations; a store may serve this as well (ask with AsOperationSecretStore).
class OperationSecretStore {
 public:
  virtual ~OperationSecretStore() = default;
  // Removes one secret; a missing one counts as removed.
  virtual base::Status DeletePullOperation(const base::Context& ctx, std::string_view operation_id) = 0;
  // The stored secrets in ascending byte order of their ids, at most `limit` (1 to 100). One
  // damaged record of this store's pull-operation namespace fails the whole listing (until
  // RemoveDamagedPullOperations clears it); records of other namespaces are never judged.
  virtual base::Result<std::vector<PullOperationSecret>> ListPullOperations(const base::Context& ctx, int limit) = 0;
  virtual base::Result<PullOperationSecret> LoadPullOperation(const base::Context& ctx,
                                                              std::string_view operation_id) = 0;
  virtual base::Status SavePullOperation(const base::Context& ctx, const PullOperationSecret& secret) = 0;
  // Removes the records of this store's pull-operation namespace that do not hold a valid secret
  // of the operation their name gives, so that one damaged record cannot block every listing.
  // Valid records and records of other namespaces are left alone.
  virtual base::Status RemoveDamagedPullOperations(const base::Context& ctx) = 0;
};

// The largest `limit` of ListPullOperations.
inline constexpr int kMaxPullOperationListing = 100;

// The operation-secret face of a store, or null when it has none.
OperationSecretStore* AsOperationSecretStore(Store& store);
std::shared_ptr<OperationSecretStore> AsOperationSecretStore(const std::shared_ptr<Store>& store);

// The store of one local profile over `backend`: target names begin with "Morvane/", followed
// for profiles other than "dudorazed" by "hosts/", the profile and "/". An unknown profile gives
// kErrInvalidLocalProfile. `random` (the system source when null) makes the device id created on
// first demand; it must outlive the store. Without a backend (no store on this system) the answer
// is kErrUnsupported.
base::Result<std::shared_ptr<Store>> ForLocalProfile(LocalProfile local_profile, std::shared_ptr<Backend> backend,
                                                     crypto::RandomSource* random = nullptr);

// The target prefix of a local profile ("Morvane/" or "Morvane/hosts/<profile>/").
base::Result<std::string> TargetPrefix(LocalProfile local_profile);

// This device's installation when the stored installation belongs to this machine's device id
// and is complete; the one test of whether this device is logged in. kErrNotFound: nothing is
// stored; kErrInvalid: the records are unusable or belong to another device; any other store
// failure is passed through.
base::Result<Installation> LoadInstallationForCurrentDevice(const base::Context& ctx, Store& store);

}  // namespace credentialstore
