// Choosing the backend of this user: the system's Credential Manager where there is one (nothing
// to choose then), else the desktop's Secret Service when a session bus with one answers and
// keeps what it is given, owner-only files in the app-state directory otherwise. The choice is
// recorded in the credential directory once it is known, and every later process of the user
// keeps to it, so a program started from the desktop and one started in a remote shell or by an
// MCP host read and write one store (one login, one device id).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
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
  // How long the session bus may take to take the connection, and the Secret Service to answer
  // the first ping: a bus that says nothing for longer is out of reach.
  std::chrono::milliseconds probe_timeout{1500};
  // Off: the Secret Service is never asked, and a recorded choice of it is unavailable.
  bool try_secret_service = true;
  // The process's interrupt: its cancellation ends every wait on the session bus at once.
  base::Context interrupt = base::Context::Background();
};

// The options a program runs with: every default, and its interrupt.
inline SystemBackendOptions OptionsInterruptedBy(const base::Context& interrupt) {
  SystemBackendOptions options;
  options.interrupt = interrupt;
  return options;
}

// The Credential Manager where the system has one; nothing is read or recorded then. Otherwise the
// recorded choice when there is one: the Secret Service then must answer (kErrStoreUnreachable
// otherwise, which is kErrStoreUnavailable too; the files are not used in its place). An
// interrupt while the bus is asked is its own error, never a reason to choose the files. Without
// one, the store that already holds records is kept (the Secret Service when both do), else the
// Secret Service when it answers, else the files. The choice is recorded only when the Secret
// Service answered: a process that cannot see it cannot tell whether it holds this user's
// records. A Secret Service that holds nothing yet is recorded only once a record stored in it
// reads back the same. One that answers but cannot keep the first record (no keyring unlocked,
// and no prompt can open one: a remote shell, say) gives way to the files, which are recorded
// then, so that every later process, whatever bus it has, keeps to them. Until a record is
// stored, each call looks again for a choice another process recorded meanwhile, or records of
// the user in the files.
base::Result<SystemBackend> OpenSystemBackend(const SystemBackendOptions& options);

// Where this user's records are kept, as a person is told.
struct Placement {
  BackendKind kind = BackendKind::kFiles;
  // The credential directory: the files' place (and the lock's).
  std::string directory;
  // A Secret Service answers on this process's session bus.
  bool secret_service_answers = false;
  // The files took the place of a Secret Service that answered but could not keep the first
  // record, in this process: what it answered.
  std::optional<base::Error> secret_service_refusal;
  // The records are in a Secret Service this process cannot use now: kErrStoreUnreachable (with
  // why) or kErrStoreLocked, each also kErrStoreUnavailable. Told by InspectSystemBackend.
  std::optional<base::Error> unavailable;
};

// Where the records are kept for a process with these options, found without making or recording
// anything: the recorded choice, else the store OpenSystemBackend would keep to (the files when
// only they hold records, or no Secret Service answers; the Secret Service otherwise). A
// recorded Secret Service that does not answer here is placed there all the same, with
// `secret_service_answers` false; the keyring is not unlocked for the look, and one holding the
// records locked is told in `unavailable`.
base::Result<Placement> InspectSystemBackend(const SystemBackendOptions& options);

// The file in the credential directory that records the choice.
inline constexpr std::string_view kBackendChoiceFileName = "backend.json";

// A backend that makes the choice above on first use, so a program can build its stores at
// start-up and learn of an unusable state directory from the first call that needs a record.
// A failed choice is that call's error and is tried again by the next call. An empty
// `state_directory` stands for DefaultStateDirectory() of the process environment.
class OnDemandSystemBackend final : public Backend {
 public:
  explicit OnDemandSystemBackend(SystemBackendOptions options) : options_(std::move(options)) {}

  base::Result<Credential> Read(std::string_view target) override;
  base::Status Write(std::string_view target, std::string_view blob) override;
  base::Status Delete(std::string_view target) override;
  base::Result<std::vector<Credential>> Enumerate(std::string_view prefix) override;
  base::Result<Credential> CreateIfAbsent(std::string_view target, std::string_view blob) override;

  // Where this backend keeps the records now (making the choice when it was not made yet).
  base::Result<Placement> Where();

 private:
  base::Result<Backend*> Get();

  const SystemBackendOptions options_;
  std::mutex mu_;
  std::optional<SystemBackend> opened_;  // guarded by mu_
  std::string directory_;                // set with opened_
};
std::shared_ptr<OnDemandSystemBackend> SystemBackendOnDemand(SystemBackendOptions options);

// The per-user state directory of the program: "Morvane" in the user's local app data
// directory (LOCALAPPDATA, else the XDG state directory).
base::Result<std::string> DefaultStateDirectory(const platform::EnvLookup& env = platform::ProcessEnvLookup());

}  // namespace credentialstore
