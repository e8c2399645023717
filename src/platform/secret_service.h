// The desktop's secret store: the freedesktop.org Secret Service on the session bus (Windows has
// its Credential Manager instead, credential_manager.h). Items belong to one named store; each
// has a key (an attribute), a label and a secret.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace platform {

// The keyring holding the store's items stays locked: nothing in this session unlocked it (or
// could make one), for a read or for a write.
inline constexpr base::Sentinel kSecretsLocked{"secrets_locked", "the keyring holding the secrets is locked"};

struct SecretItem {
  std::string key;
  std::string label;
  std::string secret;
};

// How many items the store holds, and how many of those are locked.
struct SecretCount {
  std::size_t items = 0;
  std::size_t locked = 0;
};

// Every wait on the bus is bounded: a bus that accepts a connection and then says nothing (its
// daemon stopped, say) is platform::kBusUnanswered (session_bus.h) once its bound has passed, and
// the cancellation of the `interrupt` given to Connect ends any wait at once with its error. A
// call that failed leaves the connection to be made again by the next one, so a keyring daemon
// replaced meanwhile (one started again to unlock it) is reached. One call at a time.
class SecretService {
 public:
  // Connects when a session bus is reachable and a Secret Service on it answers a ping, each
  // within `bound`. Any other outcome is platform::kUnavailable naming it (kBusUnanswered too
  // when the bound passed), or the error of `interrupt`. A later call that cannot connect again
  // answers the same.
  static base::Result<std::unique_ptr<SecretService>> Connect(std::string store_name, std::chrono::milliseconds bound,
                                                              base::Context interrupt);
  ~SecretService();
  SecretService(const SecretService&) = delete;
  SecretService& operator=(const SecretService&) = delete;

  // The store's items, or only those of `key` when given. Locked items are first unlocked where
  // the desktop can ask the person for the keyring's password (a prompt waited on for a minute at
  // most); one that stays locked is kSecretsLocked.
  base::Result<std::vector<SecretItem>> Search(const std::string* key);
  // The store's items counted; nobody is asked anything.
  base::Result<SecretCount> Count();
  // Creates or replaces the item of `key` in the default collection, which the desktop may ask
  // the person to unlock or to make (waited on as for Search); one that stays locked is
  // kSecretsLocked.
  base::Status Store(const std::string& key, const std::string& label, const std::string& secret);
  // Removes the items of `key`; answers whether there was any.
  base::Result<bool> Clear(const std::string& key);

  struct Impl;

 private:
  explicit SecretService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
