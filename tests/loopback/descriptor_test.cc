// What a connection holds of the process's descriptors and threads, counted where the system lists
// them (/proc/self/fd, /proc/self/task): a connection that ends gives its descriptors back at
// once, not when the next client comes, so a flood that is over leaves the table as it found it;
// a connection waiting for its request holds no thread, and a launch's worker ends with it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <vector>

#include "loopback/endpoint_fixture.h"
#include "platform/fs.h"
#include "platform/socket.h"
#include "support/status.h"
#include "support/wait.h"

namespace loopback {
namespace {

std::size_t OpenDescriptors() { return platform::ReadDir("/proc/self/fd").value().size(); }
std::size_t Threads() { return platform::ReadDir("/proc/self/task").value().size(); }

class EndpointDescriptorTest : public EndpointTest {
 protected:
  EndpointDescriptorTest() { wire_.head_timeout = std::chrono::minutes(10); }

  // Opens `count` clients that each sent the first byte of a request, and waits until the
  // endpoint holds every one of them.
  void OpenServedClients(std::size_t count, std::vector<platform::TcpConnection>& clients) {
    const std::size_t idle = OpenDescriptors();
    for (std::size_t i = 0; i < count; ++i) {
      auto connection = platform::ConnectLoopback(port());
      ASSERT_OK(connection);
      ASSERT_OK(connection->WriteAll("O", loopback_test::Later()));
      clients.push_back(std::move(connection).value());
    }
    // Each client is being served: its descriptors on both sides are in this process.
    ASSERT_TRUE(support::WaitUntil(
        [&] { return OpenDescriptors() == idle + count * 2 * platform::kDescriptorsPerConnection; },
        "the connections served"));
  }
};

TEST_F(EndpointDescriptorTest, AnEndedConnectionGivesItsDescriptorsBackAtOnce) {
  const std::size_t idle = OpenDescriptors();
  {
    std::vector<platform::TcpConnection> clients;
    ASSERT_NO_FATAL_FAILURE(OpenServedClients(20, clients));
  }
  // No other client comes: the connections that ended must give their descriptors back alone.
  EXPECT_TRUE(support::WaitUntil([&] { return OpenDescriptors() == idle; }, "the descriptors given back"));
  EXPECT_EQ(Exchange(port(), Preflight()).status, 204);
}

TEST_F(EndpointDescriptorTest, ConnectionsWaitingForTheirRequestsHoldNoThread) {
  const std::size_t threads = Threads();
  std::vector<platform::TcpConnection> clients;
  ASSERT_NO_FATAL_FAILURE(OpenServedClients(20, clients));
  EXPECT_LE(Threads(), threads);
}

// A flood of launches, each on a worker of its own while it waits, leaves no thread behind once
// they are over: each worker ends with the last launch it finds.
TEST_F(EndpointDescriptorTest, TheWorkersOfAFloodOfLaunchesEndWithThem) {
  constexpr std::size_t kLaunches = 8;
  const std::size_t idle = Threads();
  launcher_->hold = true;
  std::vector<platform::TcpConnection> launches;
  for (std::size_t i = 0; i < kLaunches; ++i) {
    auto connection = platform::ConnectLoopback(port());
    ASSERT_OK(connection);
    ASSERT_OK(connection->WriteAll(Post(Body(Mint(ClaimsOfTask(i)))), loopback_test::Later()));
    launches.push_back(std::move(connection).value());
  }
  ASSERT_TRUE(launcher_->WaitFor([&] { return launcher_->requests.size() == kLaunches; }));
  EXPECT_GE(Threads(), idle + kLaunches);
  // Their clients go away, which ends every launch.
  launches.clear();
  EXPECT_TRUE(support::WaitUntil([&] { return Threads() <= idle; }, "the workers gone"));
}

}  // namespace
}  // namespace loopback
