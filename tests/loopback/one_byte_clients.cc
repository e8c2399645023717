// The endpoint tests' flood, a program of its own so that a test can run it as another account:
// clients that each send the first byte of a request and nothing more, each reopened as soon as
// the endpoint closes it. Says "flooding" once every client has sent its byte; ends when it is
// killed, or when a client can no longer connect (the endpoint is gone).
//
//   loopback_one_byte_clients <port> <clients>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace {

// A client that has sent its byte; nothing when it could not.
std::optional<platform::TcpConnection> Open(int port) {
  auto connection = platform::ConnectLoopback(port);
  if (!connection.ok()) return std::nullopt;
  // A client the endpoint closed at once may find its byte refused: it has sent all it could.
  base::ConsumeError(connection->WriteAll("P", std::chrono::steady_clock::now() + std::chrono::minutes(1)));
  return std::move(*connection);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: loopback_one_byte_clients <port> <clients>\n");
    return 2;
  }
  const int port = std::stoi(argv[1]);
  const auto count = static_cast<std::size_t>(std::stoul(argv[2]));
  std::vector<platform::TcpConnection> clients;
  for (std::size_t i = 0; i < count; ++i) {
    auto client = Open(port);
    if (!client) return 1;
    clients.push_back(std::move(*client));
  }
  std::printf("flooding\n");
  std::fflush(stdout);

  auto poller = platform::SocketPoller::Open();
  if (!poller.ok()) return 1;
  std::vector<platform::PollEntry> entries(count);
  for (;;) {
    for (std::size_t i = 0; i < count; ++i) entries[i] = {&clients[i], true, false, false, false};
    if (!poller->Wait(nullptr, entries, std::nullopt).ok()) return 1;
    for (std::size_t i = 0; i < count; ++i) {
      if (!entries[i].readable) continue;
      char chunk[512];
      auto n = clients[i].TryRead(chunk);
      // An answer (a refusal) is read and dropped; the end of the connection, or a reset, opens
      // the next one.
      if (n.ok() && (!*n || **n > 0)) continue;
      auto client = Open(port);
      if (!client) return 0;
      clients[i] = std::move(*client);
    }
  }
}
