// The program entry: reads the command line once, decides between the MCP server a desktop host
// starts (`artifact mcp [--host dudorazed|codex]`) and the command line for a person, builds what
// that side needs and turns the outcome into the exit code. Every start-up failure is one fixed
// line on standard error and exit code 2.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "credentialstore/profile.h"
#include "platform/env.h"

namespace startup {

// `args` are the arguments after the program path; `ctx` is cancelled by an interrupt.
// `notifier_sha256` is the digest of the notifier program the build shipped beside this one, the
// only notifier it starts.
int Main(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
         const platform::EnvLookup& env, std::string_view notifier_sha256);

// The host of an `mcp` command line: "mcp" alone, or "mcp --host dudorazed|codex".
base::Result<credentialstore::Host> ParseMCPHost(const std::vector<std::string>& args);

// The MCP server's origin: the profile's, or in a development build that allows it the
// development override variable when set. A plain-http override is accepted only for a loopback
// host, so the installation credential never travels in the clear.
base::Result<std::string> ResolveMCPServerURL(const std::string& version, const std::string& configured,
                                              bool allow_override, const platform::EnvLookup& env);

}  // namespace startup
