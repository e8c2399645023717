// Who owns the other end of a loopback connection, as the launch endpoint asks it of each client
// it takes: this process, another process of this user (the probe), and, where the tests run as
// root, a process of another account (the probe through setpriv). A client of this user's, and one
// that closed before it was asked, is never taken for another account's.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "probe.h"
#include "support/status.h"
#include "support/wait.h"
#include "support/wine.h"

namespace platform {
namespace {

class PeerOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listener = TcpListener::ListenLoopback();
    ASSERT_OK(listener);
    listener_ = std::move(*listener);
    auto poller = SocketPoller::Open();
    ASSERT_OK(poller);
    poller_ = std::move(*poller);
  }

  // The next client the listener takes.
  std::optional<TcpConnection> AcceptOne() {
    const SocketDeadline bound = std::chrono::steady_clock::now() + support::kWaitBound;
    while (std::chrono::steady_clock::now() < bound) {
      auto ready = poller_.Wait(&listener_, {}, bound);
      if (!ready.ok()) break;
      auto accepted = listener_.Accept();
      if (!accepted.ok()) break;
      if (*accepted) return std::move(**accepted);
    }
    ADD_FAILURE() << "no client was taken";
    return std::nullopt;
  }

  // The owner of the other end of a connection from the probe, run through `wrapper` (a program
  // and its arguments that run the probe's command line after them; none: the probe itself).
  std::optional<PeerOwner> OwnerOfProbe(const std::vector<std::string>& wrapper) {
    SpawnOptions options;
    options.argv = wrapper;
    options.argv.insert(options.argv.end(), {ProbePath(), "connect", std::to_string(listener_.port())});
    options.program = options.argv.front();
    options.stdin_mode = Stdio::kPipe;
    options.stdout_mode = Stdio::kPipe;
    auto probe = Spawn(options);
    EXPECT_OK(probe);
    if (!probe.ok()) return std::nullopt;
    std::string said;
    char c = 0;
    while (said.find('\n') == std::string::npos) {
      auto n = probe->stdout_pipe().Read(std::span<char>(&c, 1));
      if (!n.ok() || *n == 0) break;
      said += c;
    }
    EXPECT_TRUE(said.starts_with("connected")) << said;
    if (!said.starts_with("connected")) return std::nullopt;
    std::optional<TcpConnection> accepted = AcceptOne();
    std::optional<PeerOwner> owner;
    if (accepted) owner = accepted->OwnerOfPeer();
    EXPECT_OK(probe->stdin_pipe().Close());
    auto status = probe->Wait();
    EXPECT_TRUE(status.ok() && status->success());
    return owner;
  }

  TcpListener listener_;
  SocketPoller poller_;
};

// Wherever the system cannot tell, the person's own clients are still never another account's.
TEST_F(PeerOwnerTest, AClientOfThisUserIsNeverAnotherAccounts) {
  auto own = ConnectLoopback(listener_.port());
  ASSERT_OK(own);
  std::optional<TcpConnection> accepted = AcceptOne();
  ASSERT_TRUE(accepted);
  EXPECT_NE(accepted->OwnerOfPeer(), PeerOwner::kOtherUser) << "a client of this process";

  auto gone = ConnectLoopback(listener_.port());
  ASSERT_OK(gone);
  ASSERT_OK(gone->Close());
  accepted = AcceptOne();
  ASSERT_TRUE(accepted);
  EXPECT_NE(accepted->OwnerOfPeer(), PeerOwner::kOtherUser) << "a client that closed";
}

TEST_F(PeerOwnerTest, AClientOfThisUserIsTheCurrentUsers) {
  SKIP_UNDER_WINE("name the process that owns a loopback connection (its TCP table names none)");
  auto own = ConnectLoopback(listener_.port());
  ASSERT_OK(own);
  std::optional<TcpConnection> accepted = AcceptOne();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->OwnerOfPeer(), PeerOwner::kCurrentUser) << "a client of this process";

  EXPECT_EQ(OwnerOfProbe({}), PeerOwner::kCurrentUser) << "a client of another process of this user";
}

TEST_F(PeerOwnerTest, AClientOfAnotherAccountIsAnotherUsers) {
  constexpr const char* kSetpriv = "/usr/bin/setpriv";
  if (CurrentUserId() != "0" || !Lstat(kSetpriv).ok()) {
    GTEST_SKIP() << "another account's client runs as root through setpriv; this process runs as user "
                 << CurrentUserId();
  }
  EXPECT_EQ(OwnerOfProbe({kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"}), PeerOwner::kOtherUser);
}

// Whether a client has already ended its side, told without reading what it sent first: a client
// still open has not; one that sent a request and closed has, and its request is still there to
// read; so has one that only ended its writing.
TEST_F(PeerOwnerTest, AClientThatClosedHasEndedWhatItSentUnread) {
  SKIP_UNDER_WINE("tell a client's end while what it sent before is unread");
  auto open = ConnectLoopback(listener_.port());
  ASSERT_OK(open);
  ASSERT_OK(open->WriteAll("GET", std::chrono::steady_clock::now() + support::kWaitBound));
  std::optional<TcpConnection> taken = AcceptOne();
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->PeerEnded()) << "a client still open";

  for (const bool whole : {true, false}) {
    auto client = ConnectLoopback(listener_.port());
    ASSERT_OK(client);
    ASSERT_OK(client->WriteAll("GET", std::chrono::steady_clock::now() + support::kWaitBound));
    std::optional<TcpConnection> accepted = AcceptOne();
    ASSERT_TRUE(accepted);
    if (whole) {
      ASSERT_OK(client->Close());
    } else {
      client->CloseWrite();
    }
    EXPECT_TRUE(support::WaitUntil([&] { return accepted->PeerEnded(); }, "the client's end")) << whole;
    char sent[8];
    auto n = accepted->TryRead(sent);
    ASSERT_OK(n);
    ASSERT_TRUE(*n) << whole;
    EXPECT_EQ(std::string_view(sent, **n), "GET") << whole;
  }
}

}  // namespace
}  // namespace platform
