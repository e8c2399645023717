// A backend that keeps its records in memory, for tests of everything above the backend. It
// behaves like the system backends: names compared ignoring case, a replaced record taking the
// new name, the same size bounds.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "credentialstore/backend.h"

namespace credentialstore {

class MemoryBackend final : public Backend {
 public:
  base::Result<Credential> Read(std::string_view target) override;
  base::Status Write(std::string_view target, std::string_view blob) override;
  base::Status Delete(std::string_view target) override;
  base::Result<std::vector<Credential>> Enumerate(std::string_view prefix) override;
  base::Result<Credential> CreateIfAbsent(std::string_view target, std::string_view blob) override;

 private:
  std::mutex mu_;
  std::map<std::string, Credential> records_;  // by folded target
};

}  // namespace credentialstore
