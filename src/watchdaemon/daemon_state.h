// daemon.json, the watch daemon's single-instance lock and its state record, in one file of the
// app directory. A run opens it (creating it empty when absent), locks the one byte at offset
// 65536 (past any content, so readers are never blocked) without waiting, writes its state in
// place through that handle once its loopback server is open, and closes the handle last, which
// releases the lock. The file stays with the last state written.
//
//   {"schema_version":"morvane.daemon/v1","boot_id":"<uuid>","port":N,"process_id":P,"started_at":"<RFC 3339 UTC>"}\n
//
// The notifier reads the boot id from it to name its pipe; every reader applies DecodeState.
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
#include "platform/file_lock.h"
#include "timestamp/timestamp.h"
#include "uuid/uuid.h"

namespace watchdaemon {

inline constexpr std::string_view kDaemonStateSchema = "morvane.daemon/v1";
inline constexpr std::string_view kDaemonStateFile = "daemon.json";
inline constexpr std::size_t kMaxDaemonStateBytes = 65536;

// JSON keys, in this order: "schema_version", "boot_id", "port", "process_id", "started_at".
struct State {
  std::string schema_version{kDaemonStateSchema};
  uuid::UUID boot_id;
  std::int64_t port = 0;
  std::int64_t process_id = 0;
  timestamp::Timestamp started_at;

  friend bool operator==(const State&, const State&) = default;
};

// The schema, a boot id that is not nil, a port in 1024..65535, a process id of at least 1 and a
// start time that is not zero and is in UTC.
bool ValidState(const State& state);

// The file's bytes: compact JSON in key order and one line feed. kErrDaemonStateWrite with stage
// "daemon_state_validate" (invalid record) or "daemon_state_encode" (over the size limit).
base::Result<std::string> EncodeState(const State& state);

// Reads the file's bytes strictly: 1 to 65536 bytes, one JSON object with exactly the declared
// keys, none repeated, integers as integer literals, a start time with "Z", then ValidState.
// Every failure is kErrDaemonStateRead with stage "daemon_state_validate", reason "invalid_data".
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
  // (not a link or directory) and locks it without waiting: kErrAppDirectoryCreate,
  // kErrDaemonLockUnavailable, or kErrAlreadyRunning while another handle holds the lock.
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
