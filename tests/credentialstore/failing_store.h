// A credential store every call of which fails with one error: how the tools above a store are
// tested against a store they cannot use (one out of reach, locked, or interrupted).
#pragma once

#include <utility>

#include "base/error.h"
#include "credentialstore/store.h"

namespace credentialstore::testing {

class FailingStore final : public Store {
 public:
  explicit FailingStore(base::Error error) : error_(std::move(error)) {}
  base::Status DeleteInstallation(const base::Context&) override { return error_; }
  base::Result<uuid::UUID> DeviceID(const base::Context&) override { return error_; }
  base::Result<Installation> LoadInstallation(const base::Context&) override { return error_; }
  base::Status SaveInstallation(const base::Context&, const Installation&) override { return error_; }

 private:
  base::Error error_;
};

}  // namespace credentialstore::testing
