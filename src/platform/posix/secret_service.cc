// The Secret Service through libsecret's synchronous calls. libsecret, and GLib with it, is
// loaded when the first store connects rather than at every start of the program; when it cannot
// be loaded there is no Secret Service, as on a desktop without one. Every GLib object is held by
// a unique_ptr with its release function, so each path frees what it was given; libsecret's
// error texts never carry a secret. Every call is made with a cancellation object that its bound
// or the interrupt cancels (call_bound.h): GLib's own waits have no end of their own.
#include "platform/secret_service.h"

#include <libsecret/secret.h>

#include <functional>
#include <optional>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/posix/call_bound.h"
#include "platform/session_bus.h"
#include "platform/shared_library.h"

namespace platform {
namespace {

constexpr const char* kStoreAttribute = "store";
constexpr const char* kKeyAttribute = "key";
constexpr const char* kContentType = "application/octet-stream";
constexpr const char* kServiceName = "org.freedesktop.secrets";
constexpr const char* kServiceObject = "/org/freedesktop/secrets";
// A read, a removal, or a look at the items: the service answers these at once when it answers.
constexpr std::chrono::milliseconds kCallBound{5000};
// A wait the desktop may hand to the person: typing a keyring's password into its prompt, or
// making a keyring. A person at the desktop answers within a minute; a prompt nobody answers ends
// the wait then.
constexpr std::chrono::milliseconds kPersonBound{60000};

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
  decltype(&::g_cancellable_new) cancellable_new = nullptr;
  decltype(&::g_cancellable_cancel) cancellable_cancel = nullptr;
  decltype(&::g_io_error_quark) io_error_quark = nullptr;
  decltype(&::g_bus_get_sync) bus_get_sync = nullptr;
  decltype(&::g_dbus_connection_set_exit_on_close) set_exit_on_close = nullptr;
  decltype(&::g_dbus_connection_call_sync) dbus_connection_call_sync = nullptr;
  decltype(&::secret_error_get_quark) secret_error_quark = nullptr;
  decltype(&::secret_service_get_type) service_get_type = nullptr;
  decltype(&::secret_service_open_sync) service_open_sync = nullptr;
  decltype(&::secret_service_search_sync) service_search_sync = nullptr;
  decltype(&::secret_service_unlock_sync) service_unlock_sync = nullptr;
  decltype(&::secret_service_store_sync) service_store_sync = nullptr;
  decltype(&::secret_service_clear_sync) service_clear_sync = nullptr;
  decltype(&::secret_item_get_locked) item_get_locked = nullptr;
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
                                library.Resolve("g_cancellable_new", lib.cancellable_new),
                                library.Resolve("g_cancellable_cancel", lib.cancellable_cancel),
                                library.Resolve("g_io_error_quark", lib.io_error_quark),
                                library.Resolve("g_bus_get_sync", lib.bus_get_sync),
                                library.Resolve("g_dbus_connection_set_exit_on_close", lib.set_exit_on_close),
                                library.Resolve("g_dbus_connection_call_sync", lib.dbus_connection_call_sync),
                                library.Resolve("secret_error_get_quark", lib.secret_error_quark),
                                library.Resolve("secret_service_get_type", lib.service_get_type),
                                library.Resolve("secret_service_open_sync", lib.service_open_sync),
                                library.Resolve("secret_service_search_sync", lib.service_search_sync),
                                library.Resolve("secret_service_unlock_sync", lib.service_unlock_sync),
                                library.Resolve("secret_service_store_sync", lib.service_store_sync),
                                library.Resolve("secret_service_clear_sync", lib.service_clear_sync),
                                library.Resolve("secret_item_get_locked", lib.item_get_locked),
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

// One blocking call, made by `body` with a cancellation object and an error slot, that gives up
// once `bound` has passed or `interrupt` was cancelled. Nothing when it succeeded; otherwise why:
// the interrupt's own error, kBusUnanswered when the bound passed first, kSecretsLocked for a
// keyring that stays locked, else libsecret's or GLib's reason.
using CallBody = std::function<void(GCancellable* cancellable, GError** error)>;

std::optional<base::Error> BoundedCall(std::string_view operation, const base::Context& interrupt,
                                       std::chrono::milliseconds bound, const CallBody& body) {
  const LibSecret& lib = Lib();
  std::unique_ptr<GCancellable, GObjectUnref> cancellable(lib.cancellable_new());
  GError* raw = nullptr;
  base::Status ran = posix::CallWithin(
      interrupt, bound, [&] { lib.cancellable_cancel(cancellable.get()); }, [&] { body(cancellable.get(), &raw); });
  ErrorPtr error(raw);
  if (!ran.ok()) return ran.error();
  if (error == nullptr) return std::nullopt;
  const std::string what = "secret service " + std::string(operation);
  if (error->domain == lib.io_error_quark() &&
      (error->code == G_IO_ERROR_CANCELLED || error->code == G_IO_ERROR_TIMED_OUT)) {
    if (std::optional<base::Error> stopped = interrupt.Err()) return *stopped;
    std::string bus = Getenv("DBUS_SESSION_BUS_ADDRESS").value_or("");
    return base::Error::Tagged(kBusUnanswered, what + ": the session bus " + bus + " gave no answer within " +
                                                   std::to_string(bound.count()) + " ms");
  }
  const std::string reason = error->message != nullptr ? error->message : "call failed";
  if (error->domain == lib.secret_error_quark() && error->code == SECRET_ERROR_IS_LOCKED) {
    return base::Error::Tagged(kSecretsLocked, what + ": " + reason);
  }
  return base::Error::New(what + ": " + reason);
}

// A connection that could not be made: no Secret Service is reachable from this process (the
// interrupt's error stays itself).
base::Error NotReached(const base::Error& cause) {
  return base::IsContextError(cause) ? cause : base::Error::Join(kUnavailable, cause);
}

}  // namespace

struct SecretService::Impl {
  // Declared here rather than with the file's other deleters: a member's type must not be file-local.
  struct ObjectUnref {
    void operator()(gpointer object) const { Lib().object_unref(object); }
  };

  std::string store_name;
  std::chrono::milliseconds bound{0};
  base::Context interrupt = base::Context::Background();
  // The session bus, held so that libsecret's proxies share this connection rather than make one
  // of their own without a bound; and the service. Both empty until connected, and again after a
  // call failed.
  std::unique_ptr<GDBusConnection, ObjectUnref> bus;
  std::unique_ptr<::SecretService, ObjectUnref> handle;

  // The bus, a ping of the service (which the bus starts when it is not running yet) and a
  // session with it, each within the bound.
  base::Status Connect() {
    handle.reset();
    bus.reset();
    GDBusConnection* connected = nullptr;
    if (auto failed = BoundedCall("connect", interrupt, bound, [&](GCancellable* cancellable, GError** error) {
          connected = Lib().bus_get_sync(G_BUS_TYPE_SESSION, cancellable, error);
        })) {
      return NotReached(*failed);
    }
    bus.reset(connected);
    // GLib would end the whole process when the bus goes away; here that ends only the calls
    // that need it, and the next one connects again.
    Lib().set_exit_on_close(bus.get(), FALSE);
    GVariant* reply = nullptr;
    if (auto failed = BoundedCall("ping", interrupt, bound, [&](GCancellable* cancellable, GError** error) {
          reply = Lib().dbus_connection_call_sync(bus.get(), kServiceName, kServiceObject, "org.freedesktop.DBus.Peer",
                                                "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
                                                error);
        })) {
      return NotReached(*failed);
    }
    Lib().variant_unref(reply);
    ::SecretService* opened = nullptr;
    if (auto failed = BoundedCall("session", interrupt, bound, [&](GCancellable* cancellable, GError** error) {
          opened = Lib().service_open_sync(Lib().service_get_type(), nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable,
                                         error);
        })) {
      return NotReached(*failed);
    }
    handle.reset(opened);
    return base::Ok();
  }

  // `call` over a connection made anew when the last call failed; a failure leaves it to be made
  // again by the next call.
  template <class T>
  T Connected(const std::function<T()>& call) {
    if (handle == nullptr) {
      if (base::Status connected = Connect(); !connected.ok()) return connected.error();
    }
    T result = call();
    if (!result.ok()) {
      handle.reset();
      bus.reset();
    }
    return result;
  }

  AttributesPtr Attributes(const std::string* key) const {
    const LibSecret& lib = Lib();
    GHashTable* table = lib.hash_table_new_full(lib.str_hash, lib.str_equal, lib.free, lib.free);
    lib.hash_table_insert(table, lib.strdup(kStoreAttribute), lib.strdup(store_name.c_str()));
    if (key != nullptr) lib.hash_table_insert(table, lib.strdup(kKeyAttribute), lib.strdup(key->c_str()));
    return AttributesPtr(table);
  }

  // The store's items (of `key` when given), with their secrets where they are unlocked and
  // `secrets` asks for them; the person is not asked anything.
  base::Result<ItemListPtr> Find(const std::string* key, bool secrets) {
    AttributesPtr attributes = Attributes(key);
    GList* found = nullptr;
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | (secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
    if (auto failed = BoundedCall("search", interrupt, kCallBound, [&](GCancellable* cancellable, GError** error) {
          found = Lib().service_search_sync(handle.get(), &Schema(), attributes.get(), flags, cancellable, error);
        })) {
      return *failed;
    }
    return ItemListPtr(found);
  }

  static SecretCount Counted(const ItemListPtr& items) {
    SecretCount count;
    for (GList* node = items.get(); node != nullptr; node = node->next) {
      ++count.items;
      if (Lib().item_get_locked(static_cast<::SecretItem*>(node->data))) ++count.locked;
    }
    return count;
  }

  // Asks the service to unlock `items`, which may show the person the desktop's prompt; an error
  // when nothing was unlocked.
  base::Status Unlock(const ItemListPtr& items) {
    gint unlocked = 0;
    GList* unlocked_items = nullptr;
    if (auto failed = BoundedCall("unlock", interrupt, kPersonBound, [&](GCancellable* cancellable, GError** error) {
          unlocked = Lib().service_unlock_sync(handle.get(), items.get(), cancellable, &unlocked_items, error);
        })) {
      return *failed;
    }
    ItemListPtr owned(unlocked_items);
    if (unlocked == 0) return base::Error::Tagged(kSecretsLocked, "secret service unlock: the keyring stays locked");
    return base::Ok();
  }
};

SecretService::SecretService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SecretService::~SecretService() = default;

base::Result<std::unique_ptr<SecretService>> SecretService::Connect(std::string store_name,
                                                                    std::chrono::milliseconds bound,
                                                                    base::Context interrupt) {
  // Without libsecret there is no Secret Service to reach, as on a desktop that has none.
  if (!LoadedLibSecret().ok()) return base::Error::Tagged(kUnavailable, "secret service: libsecret cannot be loaded");
  auto impl = std::make_unique<Impl>();
  impl->store_name = std::move(store_name);
  impl->bound = bound;
  impl->interrupt = std::move(interrupt);
  RETURN_IF_ERROR(impl->Connect());
  return std::unique_ptr<SecretService>(new SecretService(std::move(impl)));
}

base::Result<std::vector<SecretItem>> SecretService::Search(const std::string* key) {
  return impl_->Connected<base::Result<std::vector<SecretItem>>>([&]() -> base::Result<std::vector<SecretItem>> {
    ASSIGN_OR_RETURN(ItemListPtr items, impl_->Find(key, /*secrets=*/true));
    if (Impl::Counted(items).locked > 0) {
      RETURN_IF_ERROR(impl_->Unlock(items));
      ASSIGN_OR_RETURN(items, impl_->Find(key, /*secrets=*/true));
    }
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
  });
}

base::Result<SecretCount> SecretService::Count() {
  return impl_->Connected<base::Result<SecretCount>>([&]() -> base::Result<SecretCount> {
    ASSIGN_OR_RETURN(ItemListPtr items, impl_->Find(nullptr, /*secrets=*/false));
    return Impl::Counted(items);
  });
}

base::Status SecretService::Store(const std::string& key, const std::string& label, const std::string& secret) {
  return impl_->Connected<base::Status>([&]() -> base::Status {
    AttributesPtr attributes = impl_->Attributes(&key);
    ValuePtr value(Lib().value_new(secret.data(), static_cast<gssize>(secret.size()), kContentType));
    if (auto failed =
            BoundedCall("write", impl_->interrupt, kPersonBound, [&](GCancellable* cancellable, GError** error) {
              Lib().service_store_sync(impl_->handle.get(), &Schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                       label.c_str(), value.get(), cancellable, error);
            })) {
      return *failed;
    }
    return base::Ok();
  });
}

base::Result<bool> SecretService::Clear(const std::string& key) {
  return impl_->Connected<base::Result<bool>>([&]() -> base::Result<bool> {
    AttributesPtr attributes = impl_->Attributes(&key);
    gboolean removed = FALSE;
    if (auto failed =
            BoundedCall("delete", impl_->interrupt, kCallBound, [&](GCancellable* cancellable, GError** error) {
              removed = Lib().service_clear_sync(impl_->handle.get(), &Schema(), attributes.get(), cancellable, error);
            })) {
      return *failed;
    }
    return removed != FALSE;
  });
}

}  // namespace platform
