#include "mcpserver/run.h"

#include <array>
#include <iostream>
#include <memory>
#include <thread>

#include "apiclient/transport.h"
#include "mcp/server.h"
#include "mcp/transport.h"
#include "mcpserver/daemon/lifecycle.h"
#include "mcpserver/server.h"
#include "platform/stdio.h"

namespace mcpserver {
namespace {

// Lines of the process's standard input. An interrupt wakes a read that is waiting for the
// host, so the server can stop while the host is idle.
class StdinLineReader final : public mcp::BufferedLineReader {
 public:
  StdinLineReader(std::unique_ptr<platform::InterruptibleStdin> input, std::size_t max_line_bytes)
      : BufferedLineReader(max_line_bytes), input_(std::move(input)) {}

 protected:
  bool Fill(std::string& buffer) override {
    std::array<char, 64 * 1024> chunk;
    base::Result<std::size_t> n = input_->Read(chunk);
    if (!n.ok() || *n == 0) return false;
    buffer.append(chunk.data(), *n);
    return true;
  }
  void Wake() override { input_->Wake(); }

 private:
  std::unique_ptr<platform::InterruptibleStdin> input_;
};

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
  // The HTTP stack is loaded off the way to the first answers, and is ready by the first tool
  // call that reaches the service.
  std::jthread prepare_transport(apiclient::PrepareDefaultTransport);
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
