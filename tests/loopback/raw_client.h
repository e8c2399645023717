// A client that writes requests byte for byte (a lower-case method, a doubled header, a broken
// head) and reads one answer, for tests of the loopback endpoint.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/socket.h"

namespace loopback_test {

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // Every value of a header (names compared as sent).
  std::vector<std::string> Values(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers) {
      if (key == name) values.push_back(value);
    }
    return values;
  }
};

// How long a client waits for the endpoint: far beyond any answer, since an endpoint working through
// a flood on a loaded machine (or under Wine, whose one server process every socket call of every
// program goes through) may take tens of seconds to come to a client. A connection the endpoint
// closes ends the wait at once; only a fault waits it out.
inline platform::SocketDeadline Later() { return std::chrono::steady_clock::now() + std::chrono::minutes(5); }

// Reads one answer from `connection`: the head, then Content-Length bytes. Status 0 when the
// server closed without answering.
inline RawResponse ReadResponse(platform::TcpConnection& connection) {
  std::string data;
  RawResponse response;
  std::size_t head_end = std::string::npos;
  auto fill = [&] {
    char chunk[4096];
    auto n = connection.Read(chunk, Later());
    if (!n.ok() || *n == 0) return false;
    data.append(chunk, *n);
    return true;
  };
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return response;
  }
  std::string_view head(data.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  response.status = std::stoi(std::string(head.substr(9, 3)));
  std::size_t length = 0;
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    std::size_t colon = line.find(": ");
    response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    if (response.headers.back().first == "Content-Length") length = std::stoul(response.headers.back().second);
  }
  while (data.size() < head_end + 4 + length) {
    if (!fill()) break;
  }
  response.body = data.substr(head_end + 4, length);
  return response;
}

// One request on a fresh connection to 127.0.0.1:`port`.
inline RawResponse Exchange(int port, std::string_view request) {
  auto connection = platform::ConnectLoopback(port);
  if (!connection.ok() || !connection->WriteAll(request, Later()).ok()) return {};
  return ReadResponse(*connection);
}

// A head of `method` on `target` with `host` and these extra header lines ("Name: value").
inline std::string Head(std::string_view method, std::string_view target, std::string_view host,
                        const std::vector<std::string>& lines) {
  std::string head = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n";
  for (const std::string& line : lines) head += line + "\r\n";
  return head + "\r\n";
}

}  // namespace loopback_test
