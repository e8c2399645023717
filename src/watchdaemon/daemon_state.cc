// Reading, writing and locking daemon.json.
#include "watchdaemon/daemon_state.h"

#include "platform/error.h"
#include "platform/file_info.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "watchdaemon/app_directory.h"
#include "watchdaemon/diagnostics.h"
#include "watchdaemon/errors.h"

namespace watchdaemon {
namespace {

// One byte starting at the state size limit, so the lock lies just past the largest file that
// passes the size check in ReadBack.
constexpr platform::LockRange kLockRange{kMaxDaemonStateBytes, 1};
constexpr platform::Mode kStateFileMode = 0600;

base::Error WriteFailure(std::string stage, std::string reason) {
  return WithDiagnostic(kErrDaemonStateWrite, std::move(stage), std::move(reason));
}

base::Error ReadFailure(std::string stage, std::string reason) {
  return WithDiagnostic(kErrDaemonStateRead, std::move(stage), std::move(reason));
}

// The one answer for a state that is empty, too large or undecodable, as opposed to a read that
// failed.
base::Error InvalidData() { return ReadFailure("daemon_state_validate", "invalid_data"); }

}  // namespace

bool ValidState(const State& state) { return daemonstate::Valid(state); }

// The diagnostic stage tells the two refusals apart: validate for a state that breaks the rules,
// encode for a valid one that could not be turned into text.
base::Result<std::string> EncodeState(const State& state) {
  if (!ValidState(state)) return WriteFailure("daemon_state_validate", "invalid_data");
  auto text = daemonstate::Encode(state);
  if (!text.ok()) return WriteFailure("daemon_state_encode", "invalid_data");
  return text;
}

// The decoder's own error is dropped; callers see the same invalid_data whatever was wrong with
// the bytes.
base::Result<State> DecodeState(std::string_view bytes) {
  auto state = daemonstate::Decode(bytes);
  if (!state.ok()) return InvalidData();
  return state;
}

base::Result<std::unique_ptr<DaemonLock>> DaemonLock::Acquire(const std::string& app_directory) {
  const platform::PathPolicy& policy = platform::NativePolicy();
  if (app_directory.empty() || !policy.IsAbsolute(app_directory)) return kErrAppDirectoryCreate;
  const std::string directory = policy.Clean(app_directory);
  RETURN_IF_ERROR(ensureAppDirectory(directory));
  const std::string path = policy.Join({directory, kDaemonStateFile});
  // Lstat looks at the name itself, so a symbolic link is refused as not regular instead of being
  // followed. A missing file is fine, as on a first run; any other failure to look refuses the
  // lock.
  if (auto info = platform::Lstat(path); info.ok()) {
    if (!platform::IsRegular(*info)) return kErrDaemonLockUnavailable;
    // Whoever else may write it could name the pipe the notifier is reached through.
    if (!platform::WritableOnlyByUserOrSystem(*info)) {
      base::Error refused = base::Error::Tagged(
          kErrDaemonLockUnavailable,
          std::string(kErrDaemonLockUnavailable.text) + ": " + path + " " + platform::NotUsersOwn(*info));
      return WithDiagnostic(std::move(refused), "daemon_lock_acquire", "permission_denied");
    }
  } else if (!info.error().Is(platform::kNotExist)) {
    return kErrDaemonLockUnavailable;
  }
  auto lock = platform::TryLock(path, kLockRange, kStateFileMode);
  // Only a lock held elsewhere means another daemon is running; every other failure is reported as
  // the lock being unavailable.
  if (!lock.ok()) return lock.error().Is(platform::kLocked) ? kErrAlreadyRunning : kErrDaemonLockUnavailable;
  return std::unique_ptr<DaemonLock>(new DaemonLock(std::move(*lock)));
}

// Without the test hooks this always answers nothing, so the real file operations decide.
std::optional<base::Error> DaemonLock::Fault([[maybe_unused]] std::string_view stage) const {
#if defined(MORVANE_TEST_HOOKS)
  if (fault_) return fault_(stage);
#endif
  return std::nullopt;
}

// Takes no lock itself: WriteState calls it with mu_ held. It returns the raw bytes along with the
// decoded state so that the caller can compare both.
base::Result<std::pair<std::string, State>> DaemonLock::ReadBack() {
  platform::File& file = lock_.file();
  if (!file.is_open()) return ReadFailure("daemon_state_read", "path_unavailable");
  std::optional<base::Error> fault = Fault("daemon_state_read");
  // An injected fault stands in for the Stat result and so takes the same path as a real failure.
  auto info = fault ? base::Result<platform::FileInfo>(*fault) : file.Stat();
  if (!info.ok()) return ReadFailure("daemon_state_read", ClassifyIOFailure(info.error()));
  // A size of 0 is refused, a size of exactly kMaxDaemonStateBytes is accepted.
  if (!platform::IsRegular(*info) || info->size < 1 || info->size > kMaxDaemonStateBytes) return InvalidData();
  if (auto sought = file.Seek(0); !sought.ok()) return ReadFailure("daemon_state_seek", ClassifyIOFailure(sought.error()));
  auto bytes = file.ReadAll(kMaxDaemonStateBytes);
  if (!bytes.ok()) {
    // The file can still grow after Stat, so the limit is enforced again while reading.
    if (bytes.error().Is(platform::kTooLarge)) return InvalidData();
    return ReadFailure("daemon_state_read", ClassifyIOFailure(bytes.error()));
  }
  ASSIGN_OR_RETURN(State state, DecodeState(*bytes));
  return std::make_pair(std::move(*bytes), std::move(state));
}

base::Status DaemonLock::WriteState(const State& state) {
  // Encoding comes before the truncation, so an invalid state leaves the file as it was.
  ASSIGN_OR_RETURN(std::string bytes, EncodeState(state));
  std::lock_guard guard(mu_);
  platform::File& file = lock_.file();
  if (!file.is_open()) return WriteFailure("daemon_state_write", "path_unavailable");
  // Each step as it touches the file, unless a test made it fail.
  auto step = [&](std::string_view stage, auto&& run) -> base::Status {
    if (auto fault = Fault(stage)) return WriteFailure(std::string(stage), ClassifyIOFailure(*fault));
    if (auto done = run(); !done.ok()) return WriteFailure(std::string(stage), ClassifyIOFailure(done.error()));
    return base::Ok();
  };
  // Emptying the file first keeps the tail of a longer earlier state from surviving behind a
  // shorter new one.
  RETURN_IF_ERROR(step("daemon_state_truncate", [&] { return file.Truncate(0); }));
  // Truncating does not move the file position, which an earlier write or read-back left further
  // on.
  RETURN_IF_ERROR(step("daemon_state_seek", [&] { return file.Seek(0); }));
  RETURN_IF_ERROR(step("daemon_state_permissions", [&] { return file.Chmod(kStateFileMode); }));
  RETURN_IF_ERROR(step("daemon_state_write", [&] { return file.WriteAll(bytes); }));
  RETURN_IF_ERROR(step("daemon_state_sync", [&] { return file.Sync(); }));
  auto read = ReadBack();
  if (!read.ok()) {
    // The reason is kept but the stage is replaced: a file found empty here is reported as
    // daemon_state_readback with invalid_data.
    std::optional<FailureDiagnostic> diagnostic = DiagnoseFailure(read.error());
    return WriteFailure("daemon_state_readback", diagnostic ? diagnostic->reason : "unknown");
  }
  if (read->first != bytes || read->second != state) return WriteFailure("daemon_state_readback", "readback_mismatch");
  return base::Ok();
}

base::Status DaemonLock::Close() {
  // Shares the mutex with WriteState, so closing waits for a write and its read-back to finish.
  std::lock_guard guard(mu_);
  return lock_.Close();
}

}  // namespace watchdaemon
