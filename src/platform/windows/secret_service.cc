// The desktop's secret store. On Windows the Credential Manager stands in its place, reached by
// the credential store's own Windows back end, so no secret service is ever connected here.
#include "platform/secret_service.h"

#include "platform/error.h"
#include "platform/windows/system_error.h"

namespace platform {

struct SecretService::Impl {};

SecretService::SecretService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SecretService::~SecretService() = default;

base::Result<std::unique_ptr<SecretService>> SecretService::Connect(std::string, std::chrono::milliseconds,
                                                                    base::Context) {
  return base::Error::Tagged(kUnavailable, "secret service: " + std::string(kUnavailable.text));
}

base::Result<std::vector<SecretItem>> SecretService::Search(const std::string*) {
  return windows::NotYetSupported("search secrets");
}

base::Result<SecretCount> SecretService::Count() { return windows::NotYetSupported("count secrets"); }

base::Status SecretService::Store(const std::string&, const std::string&, const std::string&) {
  return windows::NotYetSupported("store secret");
}

base::Result<bool> SecretService::Clear(const std::string&) { return windows::NotYetSupported("clear secrets"); }

}  // namespace platform
