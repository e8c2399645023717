// A small MCP server over standard input and output for the end-to-end tests: the demo tools
// and the demo app resource, nothing else.
#include <iostream>

#include "demo_tools.h"

int main() {
  mcp::Server server({"mcp-demo", "1.0.0"});
  if (auto status = mcp::testing::RegisterDemo(server); !status.ok()) {
    std::cerr << "mcp_demo_server: " << status.error().message() << "\n";
    return 2;
  }
  base::Status served = server.ServeStreams(base::Context::Background(), std::cin, std::cout);
  if (!served.ok()) {
    std::cerr << "mcp_demo_server: " << served.error().message() << "\n";
    return 1;
  }
  return 0;
}
