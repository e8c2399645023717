#include "mcpserver/run.h"

#include <iostream>

#include "mcp/server.h"
#include "mcpserver/stdio_transport.h"

namespace mcpserver {

base::Status Run(const base::Context& ctx, Config config) {
  if (config.cli_version.empty()) config.cli_version = "dev";
  mcp::ServerOptions options;
  mcp::Server server(mcp::Implementation{"morvane", config.cli_version}, options);
  ASSIGN_OR_RETURN(auto input, platform::InterruptibleStdin::Open());
  StdinLineReader reader(std::move(input), options.max_line_bytes);
  mcp::StreamLineWriter writer(std::cout);
  return server.Serve(ctx, reader, writer);
}

}  // namespace mcpserver
