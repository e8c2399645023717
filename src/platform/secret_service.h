// The desktop's secret store: the freedesktop.org Secret Service on the session bus (Windows has
// its Credential Manager instead, credential_manager.h). Items belong to one named store; each
// has a key (an attribute), a label and a secret.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform {

// Items of the store were found whose keyring stays locked: nothing in this session unlocked it.
inline constexpr base::Sentinel kSecretsLocked{"secrets_locked", "the keyring holding the secrets is locked"};

struct SecretItem {
  std::string key;
  std::string label;
  std::string secret;
};

class SecretService {
 public:
  // Connects when a session bus is reachable and a Secret Service on it answers a ping within
  // `probe_timeout`; any other outcome is an error.
  static base::Result<std::unique_ptr<SecretService>> Connect(std::string store_name,
                                                              std::chrono::milliseconds probe_timeout);
  ~SecretService();
  SecretService(const SecretService&) = delete;
  SecretService& operator=(const SecretService&) = delete;

  // The store's items, or only those of `key` when given. A locked item is kSecretsLocked.
  base::Result<std::vector<SecretItem>> Search(const std::string* key);
  // Creates or replaces the item of `key` in the default collection.
  base::Status Store(const std::string& key, const std::string& label, const std::string& secret);
  // Removes the items of `key`; answers whether there was any.
  base::Result<bool> Clear(const std::string& key);

  struct Impl;

 private:
  explicit SecretService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
