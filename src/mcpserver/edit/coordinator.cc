// Building the edit coordinator, and the edit keys, lease handles and times both flows share.
#include "mcpserver/edit/coordinator.h"

#include "crypto/compare.h"
#include "crypto/hash.h"
#include "encoding/base64.h"
#include "localsync/pull_engine.h"
#include "mcpserver/edit/failures.h"
#include "serverurl/serverurl.h"
#include "unicode/unicode.h"

namespace mcpserver::edit {
namespace {

constexpr std::string_view kHandlePrefix = "lh_";
// 16 random bytes are 128 bits; at 6 bits a character, unpadded, that takes 22 characters.
constexpr std::size_t kHandleCharacters = 22;
constexpr std::string_view kKeyPrefix = "ck_";
// Both limits count the prefix, so the shortest key is ck_ and one more character.
constexpr std::size_t kMinKeyBytes = 4;
constexpr std::size_t kMaxKeyBytes = 128;

// Empty text passes, so callers must rule it out by length first.
bool Base64URLCharacters(std::string_view text) {
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

base::Result<LeaseHandle> NewLeaseHandle(crypto::RandomSource& random) {
  ASSIGN_OR_RETURN(encoding::Bytes bytes, crypto::RandomBytes(random, 16));
  LeaseHandle out;
  out.handle = std::string(kHandlePrefix) + encoding::Base64Encode(bytes, encoding::Base64Variant::kURLSafeUnpadded);
  // The digest covers the whole text, prefix included, because SameLeaseHandle hashes the handle
  // just as it is presented.
  out.digest = HashLeaseHandle(out.handle);
  return out;
}

std::string HashLeaseHandle(std::string_view handle) { return crypto::Sha256Hex(handle); }

// The length must be exactly 3 + 22 = 25 bytes. It is tested first, so the cut after the prefix
// stays within the text.
bool ValidLeaseHandle(std::string_view handle) {
  return handle.size() == kHandlePrefix.size() + kHandleCharacters && handle.starts_with(kHandlePrefix) &&
         Base64URLCharacters(handle.substr(kHandlePrefix.size()));
}

bool SameLeaseHandle(std::string_view stored_digest, std::string_view handle) {
  std::string presented = HashLeaseHandle(handle);
  // A SHA-256 hex digest has 64 digits, so an empty or cut stored digest matches no handle.
  return stored_digest.size() == 64 && crypto::ConstantTimeEqual(stored_digest, presented);
}

// The minimum of 4 bytes leaves at least one character after the prefix, which the character test
// alone would not demand.
bool ValidEditKey(std::string_view key) {
  return key.size() >= kMinKeyBytes && key.size() <= kMaxKeyBytes && key.starts_with(kKeyPrefix) &&
         Base64URLCharacters(key.substr(kKeyPrefix.size()));
}

std::string EditTimeText(const timestamp::Timestamp& time) { return time.InUTC().Format(); }

EditCoordinator::EditCoordinator(EditOptions options) : options_(std::move(options)) {}

std::shared_ptr<EditCoordinator> NewEditCoordinator(const Config& config) {
  if (config.credential_store == nullptr) return nullptr;
  base::Result<std::string> origin = serverurl::Parse(config.server_url);
  if (!origin.ok()) return nullptr;
  EditOptions options;
  options.server_url = *origin;
  options.http = config.http_client.value_or(apiclient::HTTPClient{});
  options.credentials = config.credential_store;
  options.locks = config.lock_manager;
  // A lock manager from the configuration wins; the default one is made just when none was given,
  // and failing to make it means no coordinator.
  if (!options.locks.has_value()) {
    base::Result<localsync::LockManager> locks = localsync::NewDefaultLockManager();
    if (!locks.ok()) return nullptr;
    options.locks = std::move(locks).value();
  }
  options.device_name = std::string(unicode::TrimSpace(config.device_name));
  // A name of nothing but white space is empty after trimming and gets the default too.
  if (options.device_name.empty()) options.device_name = std::string(localsync::kDefaultDeviceName);
  return std::make_shared<EditCoordinator>(std::move(options));
}

// An empty result means go on. When `stopped` is answered the journal is already on disk, so the
// next call finds the new phase.
std::optional<Words> EditCoordinator::Persist(const localsync::Control& control, const localsync::Journal& journal,
                                              std::string_view checkpoint, Words stopped) const {
  if (!localsync::WriteJournal(control, journal).ok()) return kRecoveryRequired;
  if (Stopped(checkpoint)) return stopped;
  return std::nullopt;
}

bool EditCoordinator::Stopped([[maybe_unused]] std::string_view checkpoint) const {
#if defined(MORVANE_TEST_HOOKS)
  return options_.fault && !options_.fault(checkpoint).ok();
#else
  // Without the test hooks no checkpoint stops a call, and the checkpoint name goes unused.
  return false;
#endif
}

// A source given in the options is borrowed, so it must outlive the coordinator.
crypto::RandomSource& EditCoordinator::Random() const {
  return options_.random != nullptr ? *options_.random : crypto::SystemRandom();
}

}  // namespace mcpserver::edit
