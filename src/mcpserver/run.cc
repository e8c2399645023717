#include "mcpserver/run.h"

#include <iostream>
#include <memory>

#include "mcp/server.h"
#include "mcpserver/daemon/lifecycle.h"
#include "mcpserver/server.h"
#include "mcpserver/stdio_transport.h"

namespace mcpserver {
namespace {

// Stops the lifecycle on every way out of Run, after the server has stopped serving.
class LifecycleStopper {
 public:
  explicit LifecycleStopper(std::shared_ptr<DaemonLifecycle> lifecycle) : lifecycle_(std::move(lifecycle)) {}
  ~LifecycleStopper() { lifecycle_->Stop(); }
  LifecycleStopper(const LifecycleStopper&) = delete;
  LifecycleStopper& operator=(const LifecycleStopper&) = delete;

 private:
  std::shared_ptr<DaemonLifecycle> lifecycle_;
};

}  // namespace

base::Status Run(const base::Context& ctx, Config config) {
  config.daemon = std::make_shared<DaemonLifecycle>(config.daemon_runner, config.credential_store);
  LifecycleStopper stopper(config.daemon);
  // The daemon starts in the background while the tools are registered.
  config.daemon->Bind(ctx);

  std::unique_ptr<mcp::Server> server = New(std::move(config));
  mcp::ServerOptions options;
  ASSIGN_OR_RETURN(auto input, platform::InterruptibleStdin::Open());
  StdinLineReader reader(std::move(input), options.max_line_bytes);
  mcp::StreamLineWriter writer(std::cout);
  return server->Serve(ctx, reader, writer);
}

}  // namespace mcpserver
