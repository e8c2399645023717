// Choosing the backend of this machine: the desktop's Secret Service when a session bus with one
// answers, owner-only files in the app-state directory otherwise.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "credentialstore/backend.h"
#include "platform/env.h"

namespace credentialstore {

enum class BackendKind { kSecretService, kFiles };

// "secret_service", "files".
std::string_view ToString(BackendKind kind);

struct SystemBackend {
  std::shared_ptr<Backend> backend;
  BackendKind kind = BackendKind::kFiles;
};

struct SystemBackendOptions {
  // A backend that makes the choice above on first use, so a program can build its stores at
// start-up and learn of an unusable state directory from the first call that needs a record.
// A failed choice is that call's error and is tried again by the next call. An empty
// `state_directory` stands for DefaultStateDirectory() of the process environment.
std::shared_ptr<Backend> SystemBackendOnDemand(SystemBackendOptions options);

// The per-user state directory; the credential directory (records of the file backend, and the
  // lock file of both) is its "credentials" subdirectory.
  std::string state_directory;
  // How long the Secret Service may take to answer the first ping.
  std::chrono::milliseconds probe_timeout{1500};
  // Off: always the file backend.
  bool try_secret_service = true;
};

base::Result<SystemBackend> OpenSystemBackend(const SystemBackendOptions& options);

// A backend that makes the choice above on first use, so a program can build its stores at
// start-up and learn of an unusable state directory from the first call that needs a record.
// A failed choice is that call's error and is tried again by the next call. An empty
// `state_directory` stands for DefaultStateDirectory() of the process environment.
std::shared_ptr<Backend> SystemBackendOnDemand(SystemBackendOptions options);

// The per-user state directory of the program: "Morvane" in the user's local app data
// directory (LOCALAPPDATA, else the XDG state directory).
base::Result<std::string> DefaultStateDirectory(const platform::EnvLookup& env = platform::ProcessEnvLookup());

}  // namespace credentialstore
