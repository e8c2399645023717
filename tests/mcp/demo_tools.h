// The demo tools and app resource that the unit tests and the demo server binary share.
#pragma once

#include "mcp/server.h"

namespace mcp::testing {

inline constexpr char kDemoCardUri[] = "ui://demo/card";
inline constexpr char kAppMimeType[] = "text/html;profile=mcp-app";

// Registers `demo_add` (typed, with an output schema and the card in its `_meta`), `demo_greet`
// (typed, reports two progress steps, no output schema), `demo_open` (asks the client to open a
// URL through URL elicitation and answers the person's choice) and the card resource.
base::Status RegisterDemo(Server& server);

}  // namespace mcp::testing
