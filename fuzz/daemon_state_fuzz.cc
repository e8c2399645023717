// daemon.json: the daemon's reader and the notifier's reader of the same file must agree. A state
// the daemon reads is written back to bytes it reads as the same state; the notifier takes the
// boot id of every file the daemon accepts, and nothing from a file the daemon refuses.
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "nativenotifier/identifiers.h"
#include "watchdaemon/daemon_state.h"
#include "watchdaemon/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = FuzzText(data, size);
  auto state = watchdaemon::DecodeState(text);
  auto boot = nativenotifier::DecodeDaemonBootID(text);
  if (!state.ok()) {
    FUZZ_CHECK(state.error().Is(watchdaemon::kErrDaemonStateRead));
    // The notifier must not name its pipe from a file the daemon refuses.
    FUZZ_CHECK(!boot.ok());
    return 0;
  }
  FUZZ_CHECK(watchdaemon::ValidState(*state));
  auto written = watchdaemon::EncodeState(*state);
  FUZZ_CHECK(written.ok());
  auto again = watchdaemon::DecodeState(*written);
  FUZZ_CHECK(again.ok() && *again == *state);
  std::string hex = state->boot_id.String();
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  FUZZ_CHECK(boot.ok() && *boot == hex);
  return 0;
}
