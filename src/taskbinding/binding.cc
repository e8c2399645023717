// Rules of keys and binding records.
#include "taskbinding/binding.h"

#include "platform/path_policy.h"
#include "publicslug/publicslug.h"
#include "serverurl/serverurl.h"
#include "taskbinding/errors.h"
#include "taskbinding/roots.h"

namespace taskbinding {
namespace {

// Judges keys and records by their fields alone. The checks build on one another: a record needs a
// valid key, and WorkingDirectory needs a valid, uninvalidated record before it lets ValidateRoot
// look at the file system. An origin or root passes only when it already equals its own normalized
// form.
bool CanonicalHTTPSOrigin(const std::string& origin) {
  auto parsed = serverurl::ParseHTTPSOrigin(origin);
  return parsed.ok() && *parsed == origin;
}

bool StorableRoot(const std::string& root) {
  const platform::PathPolicy& policy = platform::NativePolicy();
  return !root.empty() && root.find('\0') == std::string::npos && policy.IsAbsolute(root) && policy.Clean(root) == root;
}

}  // namespace

bool validKey(const Key& key) {
  return CanonicalHTTPSOrigin(key.server_origin) && !key.team_id.IsNil() &&
         publicslug::DecodeWithPrefix("t_", key.task_public_id).ok() && !key.user_id.IsNil() &&
         !key.installation_id.IsNil();
}

bool validBindingRecord(const Binding& binding) {
  if (!validKey(binding.key()) || !StorableRoot(binding.root) || binding.bound_at.IsZero()) return false;
  if (binding.invalidated_at && (binding.invalidated_at->IsZero() || *binding.invalidated_at < binding.bound_at)) {
    return false;
  }
  return true;
}

// The NUL between parts keeps ("ab", "c") and ("a", "bc") apart, and sorts an origin before any
// longer one that begins with it.
std::string bindingSortKey(const Binding& binding) {
  std::string key = binding.server_origin;
  for (const std::string& part : {binding.team_id.String(), binding.task_public_id, binding.user_id.String(),
                                  binding.installation_id.String()}) {
    key.push_back('\0');
    key += part;
  }
  return key;
}

base::Result<std::string> Binding::WorkingDirectory() const {
  // Tested first, so an invalidated record reports that even when it is also malformed.
  if (invalidated_at) return kErrBindingInvalidated;
  if (!validBindingRecord(*this)) return kErrStateInvalid;
  RETURN_IF_ERROR(ValidateRoot(root));
  return root;
}

}  // namespace taskbinding
