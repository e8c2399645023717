#include "mcpserver/run.h"

#include <array>
#include <memory>
#include <thread>

#include "apiclient/transport.h"
#include "mcp/server.h"
#include "mcp/transport.h"
#include "mcpserver/daemon/lifecycle.h"
#include "mcpserver/server.h"
#include "platform/memory.h"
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
  config.daemon = std::make_shared<DaemonLifecycle>(config.daemon_runner, config.credential_store);
  LifecycleStopper stopper(config.daemon);
  // The HTTP stack and the daemon's start (which may open the desktop's secret store) bring
  // dozens of libraries with them, and the host's first answers need none of them: both are
  // prepared in the background once the tools have been listed, and are ready by the first tool
  // call. A call that comes sooner waits for the daemon's start, as its readers always do.
  std::jthread prepare_transport;
  mcp::ServerOptions options;
  options.prepare_calls = [&ctx, &prepare_transport, daemon = config.daemon] {
    prepare_transport = std::jthread(apiclient::PrepareDefaultTransport);
    daemon->Bind(ctx);
  };
  // A call may have held a folder's bytes (a scan, its uploads, a pull's downloads), and the
  // server lives for the host's whole session: what the calls freed goes back to the system once
  // the host has let it rest a while. Given back after every call, the next call at once would
  // have to fault it all in again.
  options.on_idle = platform::ReleaseFreedMemory;
  std::unique_ptr<mcp::Server> server = New(std::move(config), options);
  ASSIGN_OR_RETURN(auto input, platform::InterruptibleStdin::Open());
  StdinLineReader reader(std::move(input), options.max_line_bytes);
  // A host reads the answers from a pipe, byte for byte; a person who started the server at a
  // console reads them there, as its own characters.
  mcp::StreamLineWriter writer(platform::TextStdout());
  return server->Serve(ctx, reader, writer);
}

}  // namespace mcpserver
