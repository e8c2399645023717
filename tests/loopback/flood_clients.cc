// The endpoint tests' flood, a program of its own so that a test can run it as another account:
// clients that each send the first byte of a request (or nothing at all) and nothing more, each
// reopened as soon as the endpoint closes it. Says "flooding" once every client is open; ends when
// it is killed, or when a client can no longer connect (the endpoint is gone).
//
//   loopback_flood_clients <port> <clients> <bytes each client sends: 1 or 0>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.h"

namespace {

// A client that has sent `head`; nothing when it could not connect.
std::optional<platform::TcpConnection> Open(int port, std::string_view head) {
  auto connection = platform::ConnectLoopback(port);
  if (!connection.ok()) return std::nullopt;
  // A client the endpoint closed at once may find its byte refused: it has sent all it could.
  base::ConsumeError(connection->WriteAll(head, std::chrono::steady_clock::now() + std::chrono::minutes(1)));
  return std::move(*connection);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::string_view(argv[3]) != "0" && std::string_view(argv[3]) != "1")) {
    std::fprintf(stderr, "usage: loopback_flood_clients <port> <clients> <bytes: 1 or 0>\n");
    return 2;
  }
  const int port = std::stoi(argv[1]);
  const auto count = static_cast<std::size_t>(std::stoul(argv[2]));
  const std::string_view head = std::string_view("P").substr(0, std::stoul(argv[3]));
  std::vector<platform::TcpConnection> clients;
  for (std::size_t i = 0; i < count; ++i) {
    auto client = Open(port, head);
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
      auto client = Open(port, head);
      if (!client) return 0;
      clients[i] = std::move(*client);
    }
  }
}
