// The Secret Service through libsecret's synchronous calls. Every GLib object is held by a
// unique_ptr with its release function, so each path frees what it was given; libsecret's error
// texts never carry a secret.
#include "platform/secret_service.h"

#include <libsecret/secret.h>

namespace platform {
namespace {

constexpr const char* kStoreAttribute = "store";
constexpr const char* kKeyAttribute = "key";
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

base::Error ServiceError(std::string_view operation, GError* raw) {
  ErrorPtr error(raw);
  std::string message = "secret service " + std::string(operation) + ": ";
  message += error != nullptr && error->message != nullptr ? error->message : "call failed";
  return base::Error::New(std::move(message));
}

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

struct SecretService::Impl {
  // Declared here rather than with the file's other deleters: a member's type must not be file-local.
  struct ServiceUnref {
    void operator()(::SecretService* service) const { g_object_unref(service); }
  };

  std::string store_name;
  std::unique_ptr<::SecretService, ServiceUnref> handle;

  AttributesPtr Attributes(const std::string* key) const {
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(table, g_strdup(kStoreAttribute), g_strdup(store_name.c_str()));
    if (key != nullptr) g_hash_table_insert(table, g_strdup(kKeyAttribute), g_strdup(key->c_str()));
    return AttributesPtr(table);
  }
};

SecretService::SecretService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SecretService::~SecretService() = default;

base::Result<std::unique_ptr<SecretService>> SecretService::Connect(std::string store_name,
                                                                    std::chrono::milliseconds probe_timeout) {
  if (!ServiceAnswers(probe_timeout)) return base::Error::New("secret service unavailable");
  GError* error = nullptr;
  ::SecretService* handle = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (handle == nullptr) return ServiceError("connect", error);
  auto impl = std::make_unique<Impl>();
  impl->store_name = std::move(store_name);
  impl->handle.reset(handle);
  return std::unique_ptr<SecretService>(new SecretService(std::move(impl)));
}

base::Result<std::vector<SecretItem>> SecretService::Search(const std::string* key) {
  AttributesPtr attributes = impl_->Attributes(key);
  GError* error = nullptr;
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
  ItemListPtr items(
      secret_service_search_sync(impl_->handle.get(), &Schema(), attributes.get(), flags, nullptr, &error));
  if (error != nullptr) return ServiceError("search", error);
  std::vector<SecretItem> found;
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    auto* item = static_cast<::SecretItem*>(node->data);
    ValuePtr value(secret_item_get_secret(item));
    if (value == nullptr) return base::Error::New("secret service read: item is locked");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    TextPtr label(secret_item_get_label(item));
    AttributesPtr item_attributes(secret_item_get_attributes(item));
    auto* item_key = static_cast<const char*>(g_hash_table_lookup(item_attributes.get(), kKeyAttribute));
    found.push_back({item_key != nullptr ? item_key : "", label != nullptr ? label.get() : "",
                     std::string(bytes, length)});
  }
  return found;
}

base::Status SecretService::Store(const std::string& key, const std::string& label, const std::string& secret) {
  AttributesPtr attributes = impl_->Attributes(&key);
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), kContentType));
  GError* error = nullptr;
  gboolean stored = secret_service_store_sync(impl_->handle.get(), &Schema(), attributes.get(),
                                              SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &error);
  if (!stored) return ServiceError("write", error);
  return base::Ok();
}

base::Result<bool> SecretService::Clear(const std::string& key) {
  AttributesPtr attributes = impl_->Attributes(&key);
  GError* error = nullptr;
  gboolean removed = secret_service_clear_sync(impl_->handle.get(), &Schema(), attributes.get(), nullptr, &error);
  if (error != nullptr) return ServiceError("delete", error);
  return removed != FALSE;
}

}  // namespace platform
