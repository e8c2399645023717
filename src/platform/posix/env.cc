// The POSIX environment. Nothing in the program sets variables, so reading is safe from any thread.
#include "platform/env.h"

#include <cstdlib>

extern char** environ;

namespace platform {

std::optional<std::string> Getenv(std::string_view name) {
  std::string key(name);
  if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos) return std::nullopt;
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

EnvLookup ProcessEnvLookup() { return [](std::string_view name) { return Getenv(name); }; }

Environment EnvironmentSnapshot() {
  Environment snapshot;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) snapshot.emplace_back(*entry);
  return snapshot;
}

}  // namespace platform
