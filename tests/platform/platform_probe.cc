// A small program the platform tests start as a child: it reports what it sees (its arguments,
// its environment, its descriptors, its own path), takes a lock, serves a pipe or holds a loopback
// connection, so tests observe the other side of a spawn.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "platform/error.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/named_pipe.h"
#include "platform/socket.h"
#include "probe_main.h"

namespace {

// Writes each string followed by a NUL, so texts with newlines survive.
void PrintNulSeparated(const std::vector<std::string>& strings) {
  for (const std::string& s : strings) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\0', stdout);
  }
}

int TryLock(const char* path) {
  auto lock = platform::TryLock(path);
  if (lock.ok()) return 0;
  return lock.error().Is(platform::kLocked) ? 3 : 1;
}

// Makes the pipe `name` and says so ("created" on standard output), waits for a line on standard
// input, then serves the pipe to a client of this same process, which sends one byte: 0 when it
// arrives, 1 (with the reason on standard error) when the pipe cannot be made or reached.
int PipeRoundTrip(const std::string& name) {
  auto server = platform::PipeServer::Create(name);
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  std::fputs("created\n", stdout);
  std::fflush(stdout);
  if (std::getchar() == EOF) return 1;
  std::thread client([&name] {
    auto pipe = platform::OpenPipe(name);
    if (pipe.ok()) base::ConsumeError(pipe->Write("x"));  // a lost byte shows on the server's side
  });
  auto connection = server->Accept();
  client.join();
  char byte = 0;
  auto n = connection.ok() ? connection->Read(std::span<char>(&byte, 1)) : base::Result<std::size_t>(connection.error());
  return n.ok() && *n == 1 && byte == 'x' ? 0 : 1;
}

}  // namespace

int ProbeMain(const std::vector<std::string>& argv) {
  const std::size_t argc = argv.size();
  if (argc < 2) return 2;
  std::string_view mode = argv[1];
  if (mode == "args") {
    PrintNulSeparated(argv);
    return 0;
  }
  if (mode == "env") {
    PrintEnvironment();
    return 0;
  }
  if (mode == "lock" && argc == 3) return TryLock(argv[2].c_str());
  // Exits 0 when descriptor (or handle) argv[2] is not open here.
  if (mode == "closed" && argc == 3) return HandleOpen(argv[2]) ? 4 : 0;
  if (mode == "pause") {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (mode == "exit" && argc == 3) return std::atoi(argv[2].c_str());
  // Says "ready" and waits for its standard input to end: a program that is running, in its
  // working directory, for as long as the test wants.
  if (mode == "wait") {
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
  }
  // Copies its standard input to its standard output.
  if (mode == "echo") {
    char buffer[256];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) {
      if (std::fwrite(buffer, 1, n, stdout) != n || std::fflush(stdout) != 0) return 1;
    }
    return 0;
  }
  // Prints the path the program knows itself by.
  if (mode == "self") {
    auto self = platform::ExecutablePath();
    if (!self.ok()) return 1;
    std::fputs(self->c_str(), stdout);
    return 0;
  }
  if (mode == "pipe" && argc == 3) return PipeRoundTrip(argv[2]);
  // Connects to 127.0.0.1:argv[2], says "connected", and holds the connection until its standard
  // input ends.
  if (mode == "connect" && argc == 3) {
    auto connection = platform::ConnectLoopback(std::atoi(argv[2].c_str()));
    if (!connection.ok()) return 1;
    std::fputs("connected\n", stdout);
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
  }
  // Writes argv[3] to argv[2] (a FIFO in the tests) and exits.
  if (mode == "write" && argc == 4) {
    FILE* out = std::fopen(argv[2].c_str(), "w");
    if (out == nullptr) return 1;
    std::fputs(argv[3].c_str(), out);
    return std::fclose(out) == 0 ? 0 : 1;
  }
  return 2;
}
