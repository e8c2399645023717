// Named pipes: one instance per name, one client per instance, and each end told who sits at
// the other.
#include "platform/named_pipe.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "probe.h"
#include "support/status.h"
#include "support/temp_dir.h"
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
    EXPECT_EQ(pipe->peer().process_id, ::getpid());
    EXPECT_EQ(pipe->peer().user_id, CurrentUserId());
    char buffer[16];
    auto n = pipe->Read(buffer);
    ASSERT_TRUE(n.ok());
    heard.assign(buffer, *n);
    EXPECT_TRUE(pipe->Write("pong").ok());
  });
  auto client = OpenPipe(name);
  ASSERT_OK(client);
  EXPECT_EQ(client->peer().process_id, ::getpid());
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
  std::thread connect([&] { auto client = OpenPipe(name); });
  auto connection = first->Accept();
  connect.join();
  ASSERT_TRUE(connection.ok());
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

// Without XDG_RUNTIME_DIR a user's pipes live in a private directory of the user's home (the one
// the user database gives, whatever HOME says), where no other user can make it first, as one
// could make a name in /tmp and so keep the user from ever having a private one. A runtime
// directory too long for a socket address works too.
TEST(NamedPipe, WithoutARuntimeDirectoryThePipesLiveInTheUsersHome) {
  support::TempDir root;
  const passwd* user = ::getpwuid(::geteuid());
  ASSERT_NE(user, nullptr);
  const std::string deep = root.Join(std::string(60, 'd') + "/" + std::string(60, 'e'));
  ASSERT_OK(MkdirAll(deep, 0700));
  struct Case {
    std::string variable;
    std::string runtime;
  };
  const Case cases[] = {
      {"HOME=" + root.path(), std::string(user->pw_dir) + "/.local/state/morvane-runtime"},
      {"XDG_RUNTIME_DIR=" + deep, deep},
  };
  for (const Case& c : cases) {
    const std::string name = FreshName();
    SpawnOptions options;
    options.program = ProbePath();
    options.argv = {"platform_probe", "pipe", name};
    options.environment = Environment{c.variable};
    options.stdin_mode = options.stdout_mode = Stdio::kPipe;
    options.stderr_mode = Stdio::kInherit;
    auto child = Spawn(options);
    ASSERT_OK(child);
    char said[8] = {};
    auto n = child->stdout_pipe().Read(said);
    EXPECT_TRUE(n.ok() && std::string_view(said, *n) == "created\n") << c.variable;
    const std::string socket = c.runtime + "/" + name.substr(kPipeNamePrefix.size()) + ".sock";
    EXPECT_TRUE(Lstat(socket).ok()) << socket;
    auto info = Lstat(c.runtime);
    ASSERT_OK(info);
    EXPECT_TRUE(IsRealDirectory(*info) && OwnedByCurrentUser(*info) && (info->mode & 077) == 0) << c.runtime;
    ASSERT_OK(child->stdin_pipe().WriteAll("\n"));
    EXPECT_EQ(child->Wait()->code, 0) << c.variable;
    EXPECT_TRUE(Lstat(socket).error().Is(kNotExist)) << socket;
  }
}

}  // namespace
}  // namespace platform
