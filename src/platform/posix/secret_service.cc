// The Secret Service through libsecret's synchronous calls. libsecret, and GLib with it, is
// loaded when the first store connects rather than at every start of the program; when it cannot
// be loaded there is no Secret Service, as on a desktop without one. Every GLib object is held by
// a unique_ptr with its release function, so each path frees what it was given; libsecret's
// error texts never carry a secret.
#include "platform/secret_service.h"

#include <libsecret/secret.h>

#include "platform/shared_library.h"

namespace platform {
namespace {

constexpr const char* kStoreAttribute = "store";
constexpr const char* kKeyAttribute = "key";
constexpr const char* kContentType = "application/octet-stream";

// The functions of libsecret and GLib this file calls, looked up once. GLib defines some of its
// names as macros too, so the members are named apart.
struct LibSecret {
  decltype(&::g_free) free = nullptr;
  decltype(&::g_strdup) strdup = nullptr;
  decltype(&::g_error_free) error_free = nullptr;
  decltype(&::g_object_unref) object_unref = nullptr;
  decltype(&::g_list_free_full) list_free_full = nullptr;
  decltype(&::g_str_hash) str_hash = nullptr;
  decltype(&::g_str_equal) str_equal = nullptr;
  decltype(&::g_hash_table_new_full) hash_table_new_full = nullptr;
  decltype(&::g_hash_table_insert) hash_table_insert = nullptr;
  decltype(&::g_hash_table_lookup) hash_table_lookup = nullptr;
  decltype(&::g_hash_table_unref) hash_table_unref = nullptr;
  decltype(&::g_variant_unref) variant_unref = nullptr;
  decltype(&::g_bus_get_sync) bus_get_sync = nullptr;
  decltype(&::g_dbus_connection_call_sync) dbus_connection_call_sync = nullptr;
  decltype(&::secret_service_get_sync) service_get_sync = nullptr;
  decltype(&::secret_service_search_sync) service_search_sync = nullptr;
  decltype(&::secret_service_store_sync) service_store_sync = nullptr;
  decltype(&::secret_service_clear_sync) service_clear_sync = nullptr;
  decltype(&::secret_item_get_secret) item_get_secret = nullptr;
  decltype(&::secret_item_get_label) item_get_label = nullptr;
  decltype(&::secret_item_get_attributes) item_get_attributes = nullptr;
  decltype(&::secret_value_new) value_new = nullptr;
  decltype(&::secret_value_get) value_get = nullptr;
  decltype(&::secret_value_unref) value_unref = nullptr;
};

base::Result<LibSecret> LoadLibSecret() {
  // GLib's functions are found through libsecret, which loads the GLib it was built against.
  ASSIGN_OR_RETURN(SharedLibrary library, SharedLibrary::Load(MORVANE_LIBSECRET_PATH));
  LibSecret lib;
  for (base::Status resolved : {library.Resolve("g_free", lib.free),
                                library.Resolve("g_strdup", lib.strdup),
                                library.Resolve("g_error_free", lib.error_free),
                                library.Resolve("g_object_unref", lib.object_unref),
                                library.Resolve("g_list_free_full", lib.list_free_full),
                                library.Resolve("g_str_hash", lib.str_hash),
                                library.Resolve("g_str_equal", lib.str_equal),
                                library.Resolve("g_hash_table_new_full", lib.hash_table_new_full),
                                library.Resolve("g_hash_table_insert", lib.hash_table_insert),
                                library.Resolve("g_hash_table_lookup", lib.hash_table_lookup),
                                library.Resolve("g_hash_table_unref", lib.hash_table_unref),
                                library.Resolve("g_variant_unref", lib.variant_unref),
                                library.Resolve("g_bus_get_sync", lib.bus_get_sync),
                                library.Resolve("g_dbus_connection_call_sync", lib.dbus_connection_call_sync),
                                library.Resolve("secret_service_get_sync", lib.service_get_sync),
                                library.Resolve("secret_service_search_sync", lib.service_search_sync),
                                library.Resolve("secret_service_store_sync", lib.service_store_sync),
                                library.Resolve("secret_service_clear_sync", lib.service_clear_sync),
                                library.Resolve("secret_item_get_secret", lib.item_get_secret),
                                library.Resolve("secret_item_get_label", lib.item_get_label),
                                library.Resolve("secret_item_get_attributes", lib.item_get_attributes),
                                library.Resolve("secret_value_new", lib.value_new),
                                library.Resolve("secret_value_get", lib.value_get),
                                library.Resolve("secret_value_unref", lib.value_unref)}) {
    RETURN_IF_ERROR(resolved);
  }
  return lib;
}

// libsecret, loaded by the first caller; every later caller gets the same outcome.
const base::Result<LibSecret>& LoadedLibSecret() {
  static const base::Result<LibSecret> loaded = LoadLibSecret();
  return loaded;
}

// Only ever called once a connection exists, so libsecret is loaded.
const LibSecret& Lib() { return *LoadedLibSecret(); }

struct GErrorFree {
  void operator()(GError* e) const { Lib().error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer p) const { Lib().object_unref(p); }
};
struct HashTableUnref {
  void operator()(GHashTable* t) const { Lib().hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { Lib().value_unref(v); }
};
struct ItemListFree {
  void operator()(GList* l) const { Lib().list_free_full(l, Lib().object_unref); }
};
struct GFree {
  void operator()(gchar* s) const { Lib().free(s); }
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
  std::unique_ptr<GDBusConnection, GObjectUnref> bus(Lib().bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  ErrorPtr bus_error(error);
  if (bus == nullptr) return false;
  error = nullptr;
  GVariant* reply = Lib().dbus_connection_call_sync(bus.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout.count()), nullptr,
                                                &error);
  ErrorPtr call_error(error);
  if (reply == nullptr) return false;
  Lib().variant_unref(reply);
  return true;
}

}  // namespace

struct SecretService::Impl {
  // Declared here rather than with the file's other deleters: a member's type must not be file-local.
  struct ServiceUnref {
    void operator()(::SecretService* service) const { Lib().object_unref(service); }
  };

  std::string store_name;
  std::unique_ptr<::SecretService, ServiceUnref> handle;

  AttributesPtr Attributes(const std::string* key) const {
    const LibSecret& lib = Lib();
    GHashTable* table = lib.hash_table_new_full(lib.str_hash, lib.str_equal, lib.free, lib.free);
    lib.hash_table_insert(table, lib.strdup(kStoreAttribute), lib.strdup(store_name.c_str()));
    if (key != nullptr) lib.hash_table_insert(table, lib.strdup(kKeyAttribute), lib.strdup(key->c_str()));
    return AttributesPtr(table);
  }
};

SecretService::SecretService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SecretService::~SecretService() = default;

base::Result<std::unique_ptr<SecretService>> SecretService::Connect(std::string store_name,
                                                                    std::chrono::milliseconds probe_timeout) {
  // Without libsecret there is no Secret Service to reach, as on a desktop that has none.
  if (!LoadedLibSecret().ok() || !ServiceAnswers(probe_timeout)) return base::Error::New("secret service unavailable");
  GError* error = nullptr;
  ::SecretService* handle = Lib().service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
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
      Lib().service_search_sync(impl_->handle.get(), &Schema(), attributes.get(), flags, nullptr, &error));
  if (error != nullptr) return ServiceError("search", error);
  std::vector<SecretItem> found;
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    auto* item = static_cast<::SecretItem*>(node->data);
    ValuePtr value(Lib().item_get_secret(item));
    if (value == nullptr) return base::Error::Tagged(kSecretsLocked, "secret service read: item is locked");
    gsize length = 0;
    const gchar* bytes = Lib().value_get(value.get(), &length);
    TextPtr label(Lib().item_get_label(item));
    AttributesPtr item_attributes(Lib().item_get_attributes(item));
    auto* item_key = static_cast<const char*>(Lib().hash_table_lookup(item_attributes.get(), kKeyAttribute));
    found.push_back({item_key != nullptr ? item_key : "", label != nullptr ? label.get() : "",
                     std::string(bytes, length)});
  }
  return found;
}

base::Status SecretService::Store(const std::string& key, const std::string& label, const std::string& secret) {
  AttributesPtr attributes = impl_->Attributes(&key);
  ValuePtr value(Lib().value_new(secret.data(), static_cast<gssize>(secret.size()), kContentType));
  GError* error = nullptr;
  gboolean stored = Lib().service_store_sync(impl_->handle.get(), &Schema(), attributes.get(),
                                              SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &error);
  if (!stored) return ServiceError("write", error);
  return base::Ok();
}

base::Result<bool> SecretService::Clear(const std::string& key) {
  AttributesPtr attributes = impl_->Attributes(&key);
  GError* error = nullptr;
  gboolean removed = Lib().service_clear_sync(impl_->handle.get(), &Schema(), attributes.get(), nullptr, &error);
  if (error != nullptr) return ServiceError("delete", error);
  return removed != FALSE;
}

}  // namespace platform
