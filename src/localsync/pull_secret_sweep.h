// Damaged pull-operation records. The credential store refuses to list its pull secrets when any
// one record fails validation, which would make every later pull of every workspace answer
// recovery_required. A store that can drop such records of its own namespace says so through
// this interface; the pull engine asks for it when a listing is refused.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "credentialstore/backend.h"

namespace localsync {

class DamagedSecretSweeper {
 public:
  virtual ~DamagedSecretSweeper() = default;
  // Removes the store's pull-operation records that do not hold a valid secret of the operation
  // their name gives; valid records and other records are left alone.
  virtual base::Status RemoveDamagedPullOperations(const base::Context& ctx) = 0;
};

// The sweep over a backend: `prefix` is the store's pull-operation target prefix (for example
// "Morvane/pull-operation/"). Only records listed under it are examined.
base::Status SweepDamagedPullOperations(credentialstore::Backend& backend, std::string_view prefix);

}  // namespace localsync
