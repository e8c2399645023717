// daemon.json, the watch daemon's single-instance lock and its state record, in one file of the
// app directory. A run opens it (creating it empty when absent), locks the one byte at offset
// 65536 (past any content, so readers are never blocked) without waiting, writes its state in
// place through that handle once its loopback server is open, and closes the handle last, which
// releases the lock. The file stays with the last state written.
//
//   {"schema_version":"morvane.daemon/v1","boot_id":"<uuid>","port":N,"process_id":P,"started_at":"<RFC 3339 UTC>"}\n
//
// The record, its bytes and the one strict reader are daemonstate's, which the notifier's side
// applies too when it takes the boot id that names its pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "daemonstate/daemon_state.h"
#include "platform/file_lock.h"

namespace watchdaemon {

inline constexpr std::string_view kDaemonStateSchema = daemonstate::kSchema;
inline constexpr std::string_view kDaemonStateFile = daemonstate::kFileName;
inline constexpr std::size_t kMaxDaemonStateBytes = daemonstate::kMaxBytes;

using State = daemonstate::State;

// daemonstate::Valid.
bool ValidState(const State& state);

// The file's bytes (daemonstate::Encode). kErrDaemonStateWrite with stage
// "daemon_state_validate" (invalid record) or "daemon_state_encode" (over the size limit).
base::Result<std::string> EncodeState(const State& state);

// The file's bytes read by daemonstate::Decode. Every failure is kErrDaemonStateRead with stage
// "daemon_state_validate", reason "invalid_data".
base::Result<State> DecodeState(std::string_view bytes);

#if defined(MORVANE_TEST_HOOKS)
// Asked before each file step of WriteState with its stage word; an error makes that step fail
// with it instead of touching the file. Tests only.
using StateFileFault = std::function<std::optional<base::Error>(std::string_view stage)>;
#endif

// The held lock on daemon.json and the handle the state is written through. WriteState and
// Close are serialised; Close may be called any number of times.
class DaemonLock {
 public:
  // Creates the app directory when missing, requires daemon.json to be absent or a regular file
  // (not a link or directory) that nobody but the user (or the system) may change, and locks it
  // without waiting: kErrAppDirectoryCreate, kErrDaemonLockUnavailable (a file of somebody
  // else's named, with the reason "permission_denied"), or kErrAlreadyRunning while another
  // handle holds the lock.
  static base::Result<std::unique_ptr<DaemonLock>> Acquire(const std::string& app_directory);

  // Rewrites the file in place with `state` and reads it back. Every failure is
  // kErrDaemonStateWrite carrying the stage and reason of the failing step; a failure after the
  // truncation leaves the file empty or partly written.
  base::Status WriteState(const State& state);
  base::Status Close();

#if defined(MORVANE_TEST_HOOKS)
  void SetFaultForTest(StateFileFault fault) { fault_ = std::move(fault); }
#endif

 private:
  explicit DaemonLock(platform::FileLock lock) : lock_(std::move(lock)) {}

  // The fault a test set for `stage`, if any.
  std::optional<base::Error> Fault(std::string_view stage) const;
  // Reads the state back through the handle; errors carry a read stage.
  base::Result<std::pair<std::string, State>> ReadBack();

  std::mutex mu_;
  platform::FileLock lock_;
#if defined(MORVANE_TEST_HOOKS)
  StateFileFault fault_;
#endif
};

}  // namespace watchdaemon
