// No Credential Manager here: the credential store keeps its records in the desktop's Secret
// Service or in owner-only files instead.
#include "platform/credential_manager.h"

#include "platform/error.h"

namespace platform {
namespace {

base::Error Unsupported() { return base::Error::Tagged(kUnsupported, "credential manager: operation not supported"); }

}  // namespace

bool HasCredentialManager() { return false; }
base::Result<GenericCredential> ReadCredential(std::string_view) { return Unsupported(); }
base::Status WriteCredential(std::string_view, std::string_view, std::string_view) { return Unsupported(); }
base::Status DeleteCredential(std::string_view) { return Unsupported(); }
base::Result<std::vector<GenericCredential>> EnumerateCredentials(std::string_view) { return Unsupported(); }

}  // namespace platform
