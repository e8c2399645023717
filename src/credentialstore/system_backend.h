// Choosing the backend of this user: the system's Credential Manager where there is one (nothing
// to choose then), else the desktop's Secret Service when a session bus with one answers,
// owner-only files in the app-state directory otherwise. The first choice a process
// makes where the Secret Service answers is recorded in the credential directory, and every
// later process of the user keeps to it, so a program started from the desktop and one started
// in a remote shell read and write one store (one login, one device id).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "credentialstore/backend.h"
#include "platform/env.h"

namespace credentialstore {

enum class BackendKind { kSecretService, kFiles, kCredentialManager };

// "secret_service", "files", "credential_manager".
std::string_view ToString(BackendKind kind);

struct SystemBackend {
  std::shared_ptr<Backend> backend;
  BackendKind kind = BackendKind::kFiles;
};

struct SystemBackendOptions {
  // The per-user state directory; the credential directory (records of the file backend, and the
  // lock file of both) is its "credentials" subdirectory.
  std::string state_directory;
  // How long the Secret Service may take to answer the first ping.
  std::chrono::milliseconds probe_timeout{1500};
  // Off: the Secret Service is never asked, and a recorded choice of it is unavailable.
  bool try_secret_service = true;
};

// The Credential Manager where the system has one; nothing is read or recorded then. Otherwise the
// recorded choice when there is one: the Secret Service then must answer (kErrStoreUnavailable
// otherwise; the files are not used in its place). Without one, the store that already holds
// records is kept (the Secret Service when both do), else the Secret Service when it answers,
// else the files. The choice is recorded only when the Secret Service answered: a process that
// cannot see it cannot tell whether it holds this user's records. A Secret Service that holds
// nothing yet is recorded only once a record stored in it reads back the same (a write that does
// not is kErrStoreUnavailable): one that answers but keeps nothing binds no later process.
base::Result<SystemBackend> OpenSystemBackend(const SystemBackendOptions& options);

// The file in the credential directory that records the choice.
inline constexpr std::string_view kBackendChoiceFileName = "backend.json";

// A backend that makes the choice above on first use, so a program can build its stores at
// start-up and learn of an unusable state directory from the first call that needs a record.
// A failed choice is that call's error and is tried again by the next call. An empty
// `state_directory` stands for DefaultStateDirectory() of the process environment.
std::shared_ptr<Backend> SystemBackendOnDemand(SystemBackendOptions options);

// The per-user state directory of the program: "Morvane" in the user's local app data
// directory (LOCALAPPDATA, else the XDG state directory).
base::Result<std::string> DefaultStateDirectory(const platform::EnvLookup& env = platform::ProcessEnvLookup());

}  // namespace credentialstore
