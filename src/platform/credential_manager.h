// The system's store of generic credentials of the signed-in user: Windows' Credential Manager.
// Systems without one answer kUnsupported. Targets are compared by the system, ignoring case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform {

struct GenericCredential {
  std::string target;  // as stored, which may differ in case from the name asked for
  std::string blob;
};

// The largest blob Windows stores in one credential. It is enforced here: Wine stores any size,
// and a record Windows would refuse must fail the same way under Wine.
inline constexpr std::size_t kMaxCredentialBlobBytes = 2560;

// Whether this system has the store; every call below answers kUnsupported where it has not.
bool HasCredentialManager();

// The credential of `target`; kNotExist when there is none.
base::Result<GenericCredential> ReadCredential(std::string_view target);
// Creates or replaces the credential of `target`, persisted on this machine, under `user_name`.
// kInvalidArgument for a blob of more than kMaxCredentialBlobBytes, or for a target or user name
// that is not UTF-8 text without NUL.
base::Status WriteCredential(std::string_view target, std::string_view blob, std::string_view user_name);
// Removes the credential of `target`; kNotExist when there is none.
base::Status DeleteCredential(std::string_view target);
// The credentials whose target begins with `prefix` ignoring case (all of them for an empty one),
// in the system's order. A stored target that is not valid UTF-16 names nothing the calls above
// could reach, and is left out.
base::Result<std::vector<GenericCredential>> EnumerateCredentials(std::string_view prefix);

}  // namespace platform
