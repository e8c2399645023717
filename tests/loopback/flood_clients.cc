// The endpoint tests' flood, a program of its own so that a test can run it as another account.
// Modes:
//   hold       clients that each send the first byte of a request and nothing more, each reopened
//              as soon as the endpoint closes it
//   zero       the same, sending nothing at all
//   postclose  clients that each send a whole launch with a token no key signed and close at once,
//              before the endpoint takes them, round after round
// Says "flooding" once the first round of clients is open (postclose: sent and closed); ends when
// it is killed, or when a client can no longer connect (the endpoint is gone).
//
//   loopback_flood_clients <port> <clients> <hold|zero|postclose> [origin of the launches]
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.h"

namespace {

// A client that has sent `sent`; nothing when it could not connect.
std::optional<platform::TcpConnection> Open(int port, std::string_view sent) {
  auto connection = platform::ConnectLoopback(port);
  if (!connection.ok()) return std::nullopt;
  // A client the endpoint closed at once may find what it sends refused: it has sent all it could.
  base::ConsumeError(connection->WriteAll(sent, std::chrono::steady_clock::now() + std::chrono::minutes(1)));
  return std::move(*connection);
}

// A launch as a browser sends it, whose token has the form of one but no key's signature.
std::string JunkLaunch(int port, std::string_view origin) {
  const std::string body = R"({"capability":"eyJhbGciOiJFZERTQSJ9.eyJ4IjoxfQ.AAAA"})";
  return "POST /v1/launch HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + std::string(origin) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void SayFlooding() {
  std::printf("flooding\n");
  std::fflush(stdout);
}

int PostAndClose(int port, std::size_t count, const std::string& launch) {
  for (bool said = false;; said = true) {
    std::vector<platform::TcpConnection> round;
    for (std::size_t i = 0; i < count; ++i) {
      auto client = Open(port, launch);
      if (!client) return 0;
      round.push_back(std::move(*client));
    }
    // Closed together, most before the endpoint comes to them.
    round.clear();
    if (!said) SayFlooding();
  }
}

int Hold(int port, std::size_t count, std::string_view head) {
  std::vector<platform::TcpConnection> clients;
  for (std::size_t i = 0; i < count; ++i) {
    auto client = Open(port, head);
    if (!client) return 1;
    clients.push_back(std::move(*client));
  }
  SayFlooding();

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

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc >= 4 ? argv[3] : "";
  if ((argc != 4 && argc != 5) || (mode != "hold" && mode != "zero" && mode != "postclose")) {
    std::fprintf(stderr, "usage: loopback_flood_clients <port> <clients> <hold|zero|postclose> [origin]\n");
    return 2;
  }
  const int port = std::stoi(argv[1]);
  const auto count = static_cast<std::size_t>(std::stoul(argv[2]));
  if (mode == "postclose") return PostAndClose(port, count, JunkLaunch(port, argc == 5 ? argv[4] : "null"));
  return Hold(port, count, mode == "hold" ? "P" : "");
}
