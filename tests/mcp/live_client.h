// The protocol tests' name for the shared live server helper, with the JSON reader its users
// read the kept messages with.
#pragma once

#include "jsonio/read.h"
#include "support/live_server.h"

namespace mcp::testing {

using LiveClient = support::LiveServer;

}  // namespace mcp::testing
