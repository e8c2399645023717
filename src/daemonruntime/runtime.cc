#include "daemonruntime/runtime.h"

#include <algorithm>

#include "encoding/base64.h"
#include "platform/path_policy.h"
#include "serverurl/serverurl.h"
#include "unicode/unicode.h"
#include "watchdaemon/app_directory.h"
#include "watchdaemon/errors.h"

namespace daemonruntime {
namespace {

bool HasSurroundingSpace(const std::string& text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  return !text.empty() && (space(text.front()) || space(text.back()));
}

bool ValidKeyID(const std::string& id) {
  return !id.empty() && !HasSurroundingSpace(id) && unicode::ValidUTF8(id) &&
         id.find('\0') == std::string::npos;
}

base::Result<PublicKey> DecodePublicKey(const std::string& text) {
  if (text.empty() || HasSurroundingSpace(text)) return base::Error(kErrInvalidPublicKey);
  // The strict decoder refuses any text that does not re-encode to itself.
  auto bytes = encoding::Base64Decode(text, encoding::Base64Variant::kStandard);
  if (!bytes.ok() || bytes->size() != PublicKey{}.size()) return base::Error(kErrInvalidPublicKey);
  PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

bool CanonicalOrigin(const std::string& origin) {
  auto parsed = serverurl::ParseHTTPSOrigin(origin);
  return parsed.ok() && *parsed == origin;
}

// Empty, or absolute and already clean.
bool UsableDirectory(const std::string& dir) {
  const platform::PathPolicy& paths = platform::NativePolicy();
  return dir.empty() || (paths.IsAbsolute(dir) && paths.Clean(dir) == dir);
}

}  // namespace

base::Result<Keyring> DecodeKeyring(const std::string& current_id, const std::string& current_key,
                                    const std::string& previous_id, const std::string& previous_key) {
  if (!ValidKeyID(current_id) || current_key.empty()) return base::Error(kErrInvalidConfiguration);
  if (previous_id.empty() != previous_key.empty()) return base::Error(kErrInvalidConfiguration);
  if (!previous_id.empty() && (!ValidKeyID(previous_id) || previous_id == current_id)) {
    return base::Error(kErrInvalidConfiguration);
  }
  Keyring ring;
  ASSIGN_OR_RETURN(ring[current_id], DecodePublicKey(current_key));
  if (!previous_id.empty()) {
    ASSIGN_OR_RETURN(ring[previous_id], DecodePublicKey(previous_key));
  }
  return ring;
}

base::Result<Runner> New(const Config& config) {
  if (!CanonicalOrigin(config.server_origin) || !CanonicalOrigin(config.app_origin)) {
    return base::Error(kErrInvalidConfiguration);
  }
  if (config.credentials == nullptr) return base::Error(kErrInvalidConfiguration);
  auto keyring = DecodeKeyring(config.current_key_id, config.current_public_key_base64, config.previous_key_id,
                               config.previous_public_key_base64);
  if (!keyring.ok()) return base::Error(kErrInvalidConfiguration);
  if (!UsableDirectory(config.app_directory) || !UsableDirectory(config.legacy_app_directory)) {
    return base::Error(kErrInvalidConfiguration);
  }
  if (config.host == credentialstore::Host::kCodex && !config.legacy_app_directory.empty()) {
    return base::Error(kErrInvalidConfiguration);
  }
  Runner runner;
  runner.config_ = config;
  runner.keyring_ = std::move(keyring).value();
  runner.disabled_ = false;
  return runner;
}

Runner Disabled() { return Runner(); }

base::Status Runner::Run(const base::Context& ctx, const watchdaemon::Request& request,
                         const watchdaemon::StatusEmitter& /*emit*/) const {
  if (disabled_ || ctx.Done()) return base::Error(watchdaemon::kErrInvalidConfiguration);
  if (request.loopback_only != request.workspace_root.empty()) return base::Error(watchdaemon::kErrInvalidConfiguration);
  if (request.allow_unbound && (!request.loopback_only || request.root_confirmer == nullptr)) {
    return base::Error(watchdaemon::kErrInvalidConfiguration);
  }
  if (config_.credentials == nullptr || keyring_.empty()) return base::Error(watchdaemon::kErrInvalidConfiguration);
  // This build carries no watch daemon, which the runner reports as a daemon it cannot construct.
  return base::Error(watchdaemon::kErrInvalidConfiguration);
}

base::Status Runner::Preflight() const {
  if (disabled_) return base::Error(watchdaemon::kErrInvalidConfiguration);
  ASSIGN_OR_RETURN(std::string directory, ResolveAppDirectory());
  return watchdaemon::preflightAppDirectory(directory);
}

base::Result<std::string> Runner::ResolveAppDirectory() const {
  if (!config_.app_directory.empty()) return config_.app_directory;
  auto directory = watchdaemon::AppDirectoryForHost(config_.host);
  if (!directory.ok()) return base::Error(watchdaemon::kErrInvalidConfiguration);
  return directory;
}

}  // namespace daemonruntime
