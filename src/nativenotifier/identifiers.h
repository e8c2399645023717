// The identifier texts the notifier's messages and files carry: canonical UUIDs, SHA-256
// digests, daemon boot ids, and the boot id read from the watch daemon's state file.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace nativenotifier {

// The 36-character lower-case form with hyphens, not the all-zero UUID.
bool CanonicalUUID(std::string_view value);
// 64 lower-case hexadecimal digits.
bool IsSha256Hex(std::string_view value);
// 32 lower-case hexadecimal digits: a daemon boot id without hyphens.
bool IsBootID(std::string_view value);

// The boot id of the watch daemon's state file (`daemon.json`) as 32 lower-case hexadecimal
// digits. The file is read by the daemon's own reader (daemonstate::Decode), so the notifier
// names its pipe only from a file the daemon itself would take. Every failure is
// kErrUnavailable.
base::Result<std::string> DecodeDaemonBootID(std::string_view data);

}  // namespace nativenotifier
