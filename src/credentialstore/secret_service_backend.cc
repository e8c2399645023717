// Secret Service records through libsecret's synchronous calls. Every GLib object is held by a
// unique_ptr with its release function, so each path frees what it was given.
#include "credentialstore/secret_service_backend.h"

#include <libsecret/secret.h>

#include "credentialstore/cross_process_lock.h"
#include "credentialstore/errors.h"
#include "credentialstore/target_name.h"

namespace credentialstore {
namespace {

constexpr const char* kStoreAttribute = "store";
constexpr const char* kKeyAttribute = "key";
constexpr const char* kStoreName = "morvane";
constexpr const char* kContentType = "application/octet-stream";

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
struct GFree {
  void operator()(gchar* s) const { g_free(s); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;
using TextPtr = std::unique_ptr<gchar, GFree>;

const SecretSchema& Schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.morvane.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {kStoreAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {kKeyAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return schema;
}

// The service's own message; libsecret's texts never carry the secret.
base::Error ServiceError(std::string_view operation, GError* raw) {
  ErrorPtr error(raw);
  std::string message = "secret service " + std::string(operation) + ": ";
  message += error != nullptr && error->message != nullptr ? error->message : "call failed";
  return base::Error::New(std::move(message));
}

AttributesPtr Attributes(const std::string* folded_target) {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(table, g_strdup(kStoreAttribute), g_strdup(kStoreName));
  if (folded_target != nullptr) g_hash_table_insert(table, g_strdup(kKeyAttribute), g_strdup(folded_target->c_str()));
  return AttributesPtr(table);
}

// The record an item holds: its label is the target as stored, its key attribute the folded
// target, which must agree.
base::Result<Credential> ItemRecord(SecretItem* item) {
  ValuePtr value(secret_item_get_secret(item));
  if (value == nullptr) return base::Error::New("secret service read: item is locked");
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  TextPtr label(secret_item_get_label(item));
  AttributesPtr attributes(secret_item_get_attributes(item));
  auto* key = static_cast<const char*>(g_hash_table_lookup(attributes.get(), kKeyAttribute));
  if (label == nullptr || key == nullptr || FoldTarget(label.get()) != key) return kErrInvalid;
  Credential record{label.get(), std::string(bytes, length)};
  if (!CheckRecord(record.target, record.blob).ok()) return kErrInvalid;
  return record;
}

}  // namespace

struct SecretServiceBackend::Service {
  std::unique_ptr<SecretService, GObjectUnref> handle;

  base::Result<ItemListPtr> Search(const std::string* folded_target) {
    AttributesPtr attributes = Attributes(folded_target);
    GError* error = nullptr;
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
    GList* items = secret_service_search_sync(handle.get(), &Schema(), attributes.get(), flags, nullptr, &error);
    if (error != nullptr) return ServiceError("search", error);
    return ItemListPtr(items);
  }
};

namespace {

// Whether a Secret Service answers on the session bus within the time-out. A bus without one
// (or no bus at all) fails here quickly instead of inside the first libsecret call.
bool ServiceAnswers(std::chrono::milliseconds timeout) {
  GError* error = nullptr;
  std::unique_ptr<GDBusConnection, GObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  ErrorPtr bus_error(error);
  if (bus == nullptr) return false;
  error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout.count()), nullptr,
                                                &error);
  ErrorPtr call_error(error);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace

SecretServiceBackend::SecretServiceBackend(std::unique_ptr<Service> service, std::string lock_path)
    : service_(std::move(service)), lock_path_(std::move(lock_path)) {}

SecretServiceBackend::~SecretServiceBackend() = default;

base::Result<std::unique_ptr<SecretServiceBackend>> SecretServiceBackend::Connect(
    std::string lock_path, std::chrono::milliseconds probe_timeout) {
  if (!ServiceAnswers(probe_timeout)) return base::Error::New("secret service unavailable");
  GError* error = nullptr;
  SecretService* handle = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (handle == nullptr) return ServiceError("connect", error);
  auto service = std::make_unique<Service>();
  service->handle.reset(handle);
  return std::unique_ptr<SecretServiceBackend>(new SecretServiceBackend(std::move(service), std::move(lock_path)));
}

base::Result<Credential> SecretServiceBackend::Read(std::string_view target) {
  const std::string folded = FoldTarget(target);
  ASSIGN_OR_RETURN(ItemListPtr items, service_->Search(&folded));
  if (items == nullptr) return kErrNotFound;
  // Items of one key replace each other, so a second one was made behind the store's back.
  if (items->next != nullptr) return kErrInvalid;
  return ItemRecord(static_cast<SecretItem*>(items->data));
}

base::Status SecretServiceBackend::Write(std::string_view target, std::string_view blob) {
  RETURN_IF_ERROR(CheckRecord(target, blob));
  ASSIGN_OR_RETURN(platform::FileLock lock, LockAcrossProcesses(lock_path_));
  return WriteLocked(target, blob);
}

base::Status SecretServiceBackend::WriteLocked(std::string_view target, std::string_view blob) {
  const std::string folded = FoldTarget(target);
  const std::string label(target);
  AttributesPtr attributes = Attributes(&folded);
  ValuePtr value(secret_value_new(blob.data(), static_cast<gssize>(blob.size()), kContentType));
  GError* error = nullptr;
  gboolean stored = secret_service_store_sync(service_->handle.get(), &Schema(), attributes.get(),
                                              SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &error);
  if (!stored) return ServiceError("write", error);
  return base::Ok();
}

base::Status SecretServiceBackend::Delete(std::string_view target) {
  ASSIGN_OR_RETURN(platform::FileLock lock, LockAcrossProcesses(lock_path_));
  const std::string folded = FoldTarget(target);
  AttributesPtr attributes = Attributes(&folded);
  GError* error = nullptr;
  gboolean removed = secret_service_clear_sync(service_->handle.get(), &Schema(), attributes.get(), nullptr, &error);
  if (error != nullptr) return ServiceError("delete", error);
  if (!removed) return kErrNotFound;
  return base::Ok();
}

base::Result<std::vector<Credential>> SecretServiceBackend::Enumerate(std::string_view prefix) {
  ASSIGN_OR_RETURN(ItemListPtr items, service_->Search(nullptr));
  std::vector<Credential> found;
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    ASSIGN_OR_RETURN(Credential record, ItemRecord(static_cast<SecretItem*>(node->data)));
    if (HasFoldedPrefix(FoldTarget(record.target), prefix)) found.push_back(std::move(record));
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

}  // namespace credentialstore
