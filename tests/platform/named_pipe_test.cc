// Named pipes: one instance per name, one client per instance, and each end told who sits at
// the other.
#include "platform/named_pipe.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "platform/error.h"
#include "platform/fs.h"
#include "support/status.h"
#include "uuid/uuid.h"

namespace platform {
namespace {

std::string FreshName() {
  std::string id = uuid::NewV4().value().String();
  return std::string(kPipeNamePrefix) + "platform-test-" + id;
}

TEST(NamedPipe, OneClientBothWaysWithItsPeer) {
  const std::string name = FreshName();
  EXPECT_TRUE(OpenPipe(name).error().Is(kNotExist));
  auto server = PipeServer::Create(name);
  ASSERT_OK(server);
  std::string heard;
  std::thread serve([&] {
    auto pipe = server->Accept();
    ASSERT_TRUE(pipe.ok());
    EXPECT_EQ(pipe->peer().process_id, CurrentProcessId());
    EXPECT_EQ(pipe->peer().user_id, CurrentUserId());
    char buffer[16];
    auto n = pipe->Read(buffer);
    ASSERT_TRUE(n.ok());
    heard.assign(buffer, *n);
    EXPECT_TRUE(pipe->Write("pong").ok());
  });
  auto client = OpenPipe(name);
  ASSERT_OK(client);
  EXPECT_EQ(client->peer().process_id, CurrentProcessId());
  ASSERT_TRUE(client->Write("ping").ok());
  char buffer[16];
  std::string answer;
  for (auto n = client->Read(buffer); n.ok() && *n > 0; n = client->Read(buffer)) answer.append(buffer, *n);
  serve.join();
  EXPECT_EQ(heard, "ping");
  EXPECT_EQ(answer, "pong");
  // The server accepted its one client; nobody serves the name now.
  EXPECT_TRUE(OpenPipe(name).error().Is(kNotExist));
}

TEST(NamedPipe, TheNameHasOneInstanceUntilItsConnectionCloses) {
  const std::string name = FreshName();
  auto first = PipeServer::Create(name);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(PipeServer::Create(name).error().Is(kExist));
  // The client stays connected until the server has accepted it: on Windows a client that has
  // already gone by then is never accepted.
  std::optional<PipeConnection> client;
  std::thread connect([&] {
    auto opened = OpenPipe(name);
    if (opened.ok()) client.emplace(std::move(opened).value());
  });
  auto connection = first->Accept();
  connect.join();
  ASSERT_OK(connection);
  EXPECT_TRUE(PipeServer::Create(name).error().Is(kExist));
  ASSERT_TRUE(connection->Close().ok());
  EXPECT_TRUE(PipeServer::Create(name).ok());
}

// The server end stays open and silent; shutting the client's end down returns its read.
TEST(NamedPipe, ShutdownEndsABlockedRead) {
  const std::string name = FreshName();
  auto server = PipeServer::Create(name);
  ASSERT_TRUE(server.ok());
  std::optional<PipeConnection> held;
  std::thread serve([&] {
    auto pipe = server->Accept();
    if (pipe.ok()) held.emplace(std::move(pipe).value());
  });
  auto client = OpenPipe(name);
  ASSERT_TRUE(client.ok());
  serve.join();
  ASSERT_TRUE(held.has_value());
  std::thread reader([&] {
    char buffer[4];
    auto n = client->Read(buffer);
    EXPECT_TRUE(!n.ok() || *n == 0);
  });
  client->Shutdown();
  reader.join();
}

TEST(NamedPipe, RefusesMalformedNames) {
  for (std::string name : {std::string("morvane"), std::string(kPipeNamePrefix), std::string(kPipeNamePrefix) + "a/b",
                           std::string(kPipeNamePrefix) + std::string(65, 'a')}) {
    EXPECT_TRUE(PipeServer::Create(name).error().Is(kInvalidArgument)) << name;
    EXPECT_TRUE(OpenPipe(name).error().Is(kInvalidArgument)) << name;
  }
}

}  // namespace
}  // namespace platform
