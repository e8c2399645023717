// The POSIX back end's own rules.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/named_pipe.h"
#include "platform/path_policy.h"
#include "platform/process.h"
#include "platform/probe.h"
#include "support/status.h"
#include "support/temp_dir.h"
#include "uuid/uuid.h"

namespace platform {
namespace {

TEST(PathPolicies, NativeIsPosixHere) { EXPECT_EQ(&NativePolicy(), &PosixPolicy()); }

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
    const std::string name = std::string(kPipeNamePrefix) + "platform-test-" + uuid::NewV4().value().String();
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
