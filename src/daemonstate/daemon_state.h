// daemon.json, the watch daemon's state record, as bytes: its one written form, and the one
// strict reader that every program applies to it (the daemon reading its write back, the main
// program's notifier client and the notifier program taking the boot id that names their pipe),
// so that no reader takes a file another refuses. The watch daemon owns the file and its lock
// (watchdaemon/daemon_state.h); this component sits below it and below the notifier's, which
// both programs share.
//
//   {"schema_version":"morvane.daemon/v1","boot_id":"<uuid>","port":N,"process_id":P,"started_at":"<RFC 3339 UTC>"}\n
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "timestamp/timestamp.h"
#include "uuid/uuid.h"

namespace daemonstate {

inline constexpr std::string_view kSchema = "morvane.daemon/v1";
inline constexpr std::string_view kFileName = "daemon.json";
inline constexpr std::size_t kMaxBytes = 65536;

// The record is invalid, or its bytes are not exactly one.
inline constexpr base::Sentinel kErrInvalid{"daemon_state_invalid", "invalid watch daemon state"};

// JSON keys, in this order: "schema_version", "boot_id", "port", "process_id", "started_at".
struct State {
  std::string schema_version{kSchema};
  uuid::UUID boot_id;
  std::int64_t port = 0;
  std::int64_t process_id = 0;
  timestamp::Timestamp started_at;

  friend bool operator==(const State&, const State&) = default;
};

// The schema, a boot id that is not nil, a port in 1024..65535, a process id of at least 1 and a
// start time that is not zero and is in UTC.
bool Valid(const State& state);

// Compact JSON in key order and one line feed. kErrInvalid for an invalid record or bytes over
// kMaxBytes.
base::Result<std::string> Encode(const State& state);

// 1 to kMaxBytes bytes of valid UTF-8: one JSON object with exactly the declared keys, none
// repeated, the boot id in the 36-character form with hyphens, integers as integer literals, a
// start time with "Z", nothing but JSON white space around it, then Valid. kErrInvalid.
base::Result<State> Decode(std::string_view bytes);

}  // namespace daemonstate
