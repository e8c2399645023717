// The credential store over a backend: record names, the process-wide serialisation of every
// operation, and the read, write and delete rules every record shares.
#include "credentialstore/store.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

namespace credentialstore {
namespace {

// Turns the calls of both store interfaces into backend records named by a profile prefix and a
// fixed name. A save checks the context, validates and encodes its value, then takes the mutex and
// writes; a load reads under the mutex, then decodes and validates again, so stored bytes pass the
// same validity test as new ones. The public methods lock and the private helpers do not.
// ForLocalProfile builds the store, and AsOperationSecretStore reaches the second interface of the
// same object.
constexpr std::string_view kRoot = "Morvane/";
constexpr std::string_view kDeviceIDName = "device-id";
constexpr std::string_view kInstallationName = "installation";
// Ends in a slash because the operation id is appended directly.
constexpr std::string_view kPullOperationName = "pull-operation/";

// Serialises every operation of every store in the process, from after its context check until
// it returns.
std::mutex& DefaultStoreMutex() {
  // Built on first use, which the language makes safe between threads. It is not recursive: a
  // method holding it must not call another public method of any store, or the thread would wait
  // for itself.
  static std::mutex mu;
  return mu;
}

// One object implements both interfaces, which is what lets AsOperationSecretStore cast from one
// to the other.
class BackendStore final : public Store, public OperationSecretStore {
 public:
  BackendStore(std::string prefix, std::shared_ptr<Backend> backend, crypto::RandomSource& random)
      : prefix_(std::move(prefix)), backend_(std::move(backend)), random_(random) {}

  base::Status DeleteInstallation(const base::Context& ctx) override;
  base::Result<uuid::UUID> DeviceID(const base::Context& ctx) override;
  base::Result<Installation> LoadInstallation(const base::Context& ctx) override;
  base::Status SaveInstallation(const base::Context& ctx, const Installation& installation) override;

  base::Status DeletePullOperation(const base::Context& ctx, std::string_view operation_id) override;
  base::Result<std::vector<PullOperationSecret>> ListPullOperations(const base::Context& ctx, int limit) override;
  base::Status RemoveDamagedPullOperations(const base::Context& ctx) override;
  base::Result<PullOperationSecret> LoadPullOperation(const base::Context& ctx,
                                                      std::string_view operation_id) override;
  base::Status SavePullOperation(const base::Context& ctx, const PullOperationSecret& secret) override;

 private:
  std::string Target(std::string_view name) const { return prefix_ + std::string(name); }
  std::string PullOperationPrefix() const { return Target(kPullOperationName); }

  // The helpers from here to ListedSecret take no lock; their callers already hold
  // DefaultStoreMutex.
  base::Result<std::string> ReadCredential(const std::string& target);
  base::Status WriteCredential(const std::string& target, std::string_view blob);
  base::Status DeleteCredential(const std::string& target);
  base::Result<PullOperationSecret> ListedSecret(const Credential& record, std::string_view prefix);

  const std::string prefix_;
  const std::shared_ptr<Backend> backend_;
  // Not owned. Drawn on only by DeviceID, when no id record exists yet.
  crypto::RandomSource& random_;
};

// Both bounds are inclusive, and the same test guards writes and reads.
bool BlobSizeOK(std::string_view blob) { return blob.size() >= kMinBlobBytes && blob.size() <= kMaxBlobBytes; }

// A record read back must carry exactly the name asked for (the backend matches ignoring case)
// and a blob within bounds.
base::Result<std::string> CheckedBlob(const Credential& record, std::string_view target) {
  // A lookup of "Morvane/device-id" answered with a record named "Morvane/Device-ID" ends here as
  // kErrInvalid, not kErrNotFound, so DeviceID reports it instead of creating another id.
  if (record.target != target || !BlobSizeOK(record.blob)) return kErrInvalid;
  return record.blob;
}

base::Result<uuid::UUID> ParseDeviceID(std::string_view blob) {
  auto id = uuid::Parse(blob);
  if (!id.ok() || id->IsNil()) return kErrInvalid;
  return *id;
}

base::Result<std::string> BackendStore::ReadCredential(const std::string& target) {
  // Backend errors pass through unchanged; DeviceID relies on seeing kErrNotFound here.
  ASSIGN_OR_RETURN(Credential record, backend_->Read(target));
  return CheckedBlob(record, target);
}

base::Status BackendStore::WriteCredential(const std::string& target, std::string_view blob) {
  // Tested before the backend is called, so a refused blob leaves the stored record as it was.
  if (!BlobSizeOK(blob)) return kErrInvalid;
  return backend_->Write(target, blob);
}

base::Status BackendStore::DeleteCredential(const std::string& target) {
  auto status = backend_->Delete(target);
  if (!status.ok() && !status.error().Is(kErrNotFound)) return status;
  return base::Ok();
}

base::Result<uuid::UUID> BackendStore::DeviceID(const base::Context& ctx) {
  // The context is consulted once, before waiting for the mutex, and is not handed to the backend.
  if (auto err = ctx.Err()) return *err;
  std::lock_guard lock(DefaultStoreMutex());
  const std::string target = Target(kDeviceIDName);
  auto blob = ReadCredential(target);
  // Only a missing record leads to a new id. A damaged record or an unreachable backend is
  // returned as an error, since a replacement id would no longer match the stored installation.
  if (!blob.ok() && blob.error().Is(kErrNotFound)) {
    // Another process may be creating the id at the same moment; whichever record is stored
    // first is the device id of both.
    ASSIGN_OR_RETURN(uuid::UUID fresh, uuid::NewV4(random_));
    ASSIGN_OR_RETURN(Credential stored, backend_->CreateIfAbsent(target, fresh.String()));
    // The stored record may hold the other process's id instead of `fresh`, so the answer is
    // checked and parsed from the record like any other read.
    blob = CheckedBlob(stored, target);
  }
  if (!blob.ok()) return blob.error();
  return ParseDeviceID(*blob);
}

base::Status BackendStore::SaveInstallation(const base::Context& ctx, const Installation& installation) {
  if (auto err = ctx.Err()) return *err;
  if (!ValidInstallation(installation)) return kErrInvalid;
  // Encoding comes before both writes, so a value that cannot be encoded changes neither record.
  ASSIGN_OR_RETURN(std::string blob, EncodeInstallation(installation));
  std::lock_guard lock(DefaultStoreMutex());
  // Two separate writes under one lock: no other thread's store call sees the state between them.
  // If the second fails, the new device id stays beside the earlier installation, and
  // LoadInstallationForCurrentDevice answers kErrInvalid when their ids differ.
  RETURN_IF_ERROR(WriteCredential(Target(kDeviceIDName), installation.device_id.String()));
  return WriteCredential(Target(kInstallationName), blob);
}

base::Result<Installation> BackendStore::LoadInstallation(const base::Context& ctx) {
  if (auto err = ctx.Err()) return *err;
  std::lock_guard lock(DefaultStoreMutex());
  ASSIGN_OR_RETURN(std::string blob, ReadCredential(Target(kInstallationName)));
  auto installation = DecodeInstallation(blob);
  // Decoding failures of every kind become kErrInvalid, while a missing record has already left as
  // kErrNotFound.
  if (!installation.ok() || !ValidInstallation(*installation)) return kErrInvalid;
  return installation;
}

base::Status BackendStore::DeleteInstallation(const base::Context& ctx) {
  if (auto err = ctx.Err()) return *err;
  std::lock_guard lock(DefaultStoreMutex());
  return DeleteCredential(Target(kInstallationName));
}

base::Status BackendStore::SavePullOperation(const base::Context& ctx, const PullOperationSecret& secret) {
  if (auto err = ctx.Err()) return *err;
  if (!ValidPullOperation(secret)) return kErrInvalid;
  ASSIGN_OR_RETURN(std::string blob, EncodePullOperation(secret));
  std::lock_guard lock(DefaultStoreMutex());
  return WriteCredential(PullOperationPrefix() + secret.operation_id, blob);
}

base::Result<PullOperationSecret> BackendStore::LoadPullOperation(const base::Context& ctx,
                                                                  std::string_view operation_id) {
  if (auto err = ctx.Err()) return *err;
  // The id becomes part of a record name, so it is checked before any name is built from it.
  if (!ValidOperationID(operation_id)) return kErrInvalid;
  std::lock_guard lock(DefaultStoreMutex());
  ASSIGN_OR_RETURN(std::string blob, ReadCredential(PullOperationPrefix() + std::string(operation_id)));
  auto secret = DecodePullOperation(blob);
  // The id inside the blob must equal the one in the name; a secret stored under another
  // operation's name is refused.
  if (!secret.ok() || secret->operation_id != operation_id || !ValidPullOperation(*secret)) return kErrInvalid;
  return secret;
}

base::Status BackendStore::DeletePullOperation(const base::Context& ctx, std::string_view operation_id) {
  if (auto err = ctx.Err()) return *err;
  if (!ValidOperationID(operation_id)) return kErrInvalid;
  std::lock_guard lock(DefaultStoreMutex());
  return DeleteCredential(PullOperationPrefix() + std::string(operation_id));
}

// One listed record: its name must begin with the exact prefix (the backend matched it ignoring
// case) and name the operation its secret carries.
base::Result<PullOperationSecret> BackendStore::ListedSecret(const Credential& record, std::string_view prefix) {
  if (record.damaged || !record.target.starts_with(prefix) || !BlobSizeOK(record.blob)) return kErrInvalid;
  auto secret = DecodePullOperation(record.blob);
  // The starts_with test above must come first: it keeps substr within the target. For the prefix
  // "Morvane/pull-operation/", 23 characters long, the id is everything from index 23 on.
  if (!secret.ok() || secret->operation_id != std::string_view(record.target).substr(prefix.size()) ||
      !ValidPullOperation(*secret)) {
    return kErrInvalid;
  }
  return secret;
}

base::Result<std::vector<PullOperationSecret>> BackendStore::ListPullOperations(const base::Context& ctx,
                                                                                int limit) {
  if (auto err = ctx.Err()) return *err;
  // A limit out of range is refused, not clamped.
  if (limit < 1 || limit > kMaxPullOperationListing) return kErrInvalid;
  std::lock_guard lock(DefaultStoreMutex());
  const std::string prefix = PullOperationPrefix();
  ASSIGN_OR_RETURN(std::vector<Credential> records, backend_->Enumerate(prefix));
  std::vector<PullOperationSecret> secrets;
  secrets.reserve(records.size());
  for (const Credential& record : records) {
    ASSIGN_OR_RETURN(PullOperationSecret secret, ListedSecret(record, prefix));
    secrets.push_back(std::move(secret));
  }
  // Sorted before the cut, so the limit keeps the lowest ids whatever order the backend lists them
  // in: c, a, b with limit 2 gives a, b. Records beyond the limit have still been checked.
  std::sort(secrets.begin(), secrets.end(),
            [](const auto& a, const auto& b) { return a.operation_id < b.operation_id; });
  if (secrets.size() > static_cast<std::size_t>(limit)) secrets.resize(static_cast<std::size_t>(limit));
  return secrets;
}

base::Status BackendStore::RemoveDamagedPullOperations(const base::Context& ctx) {
  if (auto err = ctx.Err()) return *err;
  std::lock_guard lock(DefaultStoreMutex());
  const std::string prefix = PullOperationPrefix();
  ASSIGN_OR_RETURN(std::vector<Credential> records, backend_->Enumerate(prefix));
  for (const Credential& record : records) {
    // Uses the same test as ListPullOperations, so what is removed is just what would fail a
    // listing.
    if (ListedSecret(record, prefix).ok()) continue;
    auto removed = backend_->Delete(record.target);
    // The mutex covers this process only, so another one may delete the record after it was
    // listed; that counts as removed. Any other error stops the loop, with earlier removals kept.
    if (!removed.ok() && !removed.error().Is(kErrNotFound)) return removed.error();
  }
  return base::Ok();
}

}  // namespace

OperationSecretStore* AsOperationSecretStore(Store& store) { return dynamic_cast<OperationSecretStore*>(&store); }

// The result shares ownership with `store` and keeps it alive; the reference overload above only
// borrows.
std::shared_ptr<OperationSecretStore> AsOperationSecretStore(const std::shared_ptr<Store>& store) {
  return std::dynamic_pointer_cast<OperationSecretStore>(store);
}

base::Result<std::string> TargetPrefix(LocalProfile local_profile) {
  struct Row {
    LocalProfile profile;
    std::string_view namespace_prefix;
  };
  // The empty entry makes "Morvane/" the start of every other profile's prefix too. Listings stay
  // apart because they enumerate the longer "Morvane/pull-operation/", which
  // "Morvane/hosts/codex/pull-operation/" does not begin with.
  static constexpr Row kNamespaces[] = {
      {LocalProfile::kDudorazed, ""},
      {LocalProfile::kCodex, "hosts/codex/"},
      {LocalProfile::kDudorazedTest, "hosts/dudorazed-m420-test/"},
      {LocalProfile::kCodexTest, "hosts/codex-m420-test/"},
  };
  for (const Row& row : kNamespaces) {
    if (row.profile == local_profile) return std::string(kRoot) + std::string(row.namespace_prefix);
  }
  return kErrInvalidLocalProfile;
}

base::Result<std::shared_ptr<Store>> ForLocalProfile(LocalProfile local_profile, std::shared_ptr<Backend> backend,
                                                     crypto::RandomSource* random) {
  // Resolved before the backend test, so an unknown profile without a backend gives
  // kErrInvalidLocalProfile.
  ASSIGN_OR_RETURN(std::string prefix, TargetPrefix(local_profile));
  if (backend == nullptr) return kErrUnsupported;
  return std::shared_ptr<Store>(std::make_shared<BackendStore>(std::move(prefix), std::move(backend),
                                                               random != nullptr ? *random : crypto::SystemRandom()));
}

base::Result<Installation> LoadInstallationForCurrentDevice(const base::Context& ctx, Store& store) {
  // Loaded before the device id is asked for: with no installation stored this returns
  // kErrNotFound, and the check creates no device id.
  ASSIGN_OR_RETURN(Installation installation, store.LoadInstallation(ctx));
  ASSIGN_OR_RETURN(uuid::UUID device_id, store.DeviceID(ctx));
  // If the id record was missing, DeviceID has just made a new one, which does not match the
  // installation and gives kErrInvalid. The two calls lock separately, so a save between them can
  // also show up as a mismatch.
  if (device_id.IsNil() || device_id != installation.device_id || installation.installation_id.IsNil() ||
      installation.user_id.IsNil() || !ValidCredential(installation.credential)) {
    return kErrInvalid;
  }
  return installation;
}

}  // namespace credentialstore
