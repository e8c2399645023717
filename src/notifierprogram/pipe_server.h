// The server end of the notifier pipe: the one instance of the pipe of the running watch
// daemon's boot, which accepts exactly one client and keeps it only when it is the process that
// started this notifier and runs as the same user (any other local program is turned away, so it
// cannot have a notification shown or the set-up changed in its name).
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "nativenotifier/profile.h"
#include "platform/named_pipe.h"

namespace notifierprogram {

// Creates the pipe named for the profile and the boot id and waits, without a time limit, for
// one client. kErrUnavailable for a bad profile or boot id, a pipe another notifier of the same
// boot holds, or a client other than process `parent_process_id` of the current user; the
// server then waits for no other client.
base::Result<platform::PipeConnection> AcceptPipeForProfile(const nativenotifier::Profile& profile,
                                                            const std::string& boot_id,
                                                            std::int64_t parent_process_id);

}  // namespace notifierprogram
