/*
 * Spellings that the policy maps to one key hash to one identity.
 */
#include "localpublish/workspace_identity.h"

#include "crypto/hash.h"

namespace localpublish {

std::string WorkspaceIdentity(std::string_view root, const platform::PathPolicy& policy) {
  return crypto::Sha256Hex(policy.IdentityKey(root));
}

}  // namespace localpublish
