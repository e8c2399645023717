// The POSIX back end's own rules: exact permission bits whatever the creation mask, named pipes
// in folders, the system's messages and user ids.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/descriptors.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/named_pipe.h"
#include "platform/path_policy.h"
#include "platform/probe.h"
#include "platform/process.h"
#include "platform/session_bus.h"
#include "support/others_access.h"
#include "support/status.h"
#include "support/temp_dir.h"
#include "uuid/uuid.h"

namespace platform {
namespace {

using PosixBackEndTest = support::TempDirTest;

TEST(PathPolicies, NativeIsPosixHere) { EXPECT_EQ(&NativePolicy(), &PosixPolicy()); }

// What a person's own program would create: the kind's default narrowed by the creation mask.
TEST(DefaultCreationModeTest, FollowsTheCreationMask) {
  struct Row {
    mode_t mask;
    Mode file;
    Mode directory;
  };
  for (const Row& row : {Row{022, 0644, 0755}, Row{027, 0640, 0750}, Row{077, 0600, 0700}, Row{0, 0666, 0777}}) {
    mode_t old_umask = ::umask(row.mask);
    Mode file = DefaultCreationMode(FileType::kRegular);
    Mode directory = DefaultCreationMode(FileType::kDirectory);
    ::umask(old_umask);
    EXPECT_EQ(file, row.file) << row.mask;
    EXPECT_EQ(directory, row.directory) << row.mask;
  }
}

TEST_F(PosixBackEndTest, DirectoriesGetTheExactModeAndLinksAreRefused) {
  mode_t old_umask = ::umask(077);
  auto made = MkdirAll(Path("x/y/z"), 0750);
  ::umask(old_umask);
  ASSERT_OK(made);
  EXPECT_EQ(Lstat(Path("x"))->mode, 0750u);
  EXPECT_EQ(Lstat(Path("x/y/z"))->mode, 0750u);
  EXPECT_TRUE(MkdirAll(Path("x/y"), 0700).ok());
  EXPECT_TRUE(Mkdir(Path("x"), 0700).error().Is(kExist));

  support::WriteFile(Path("file"), "");
  EXPECT_TRUE(MkdirAll(Path("file"), 0700).error().Is(kNotDirectory));
  EXPECT_TRUE(EnsureDirectory(Path("file"), 0700).error().Is(kNotDirectory));
  ASSERT_EQ(::symlink(Path("x").c_str(), Path("link").c_str()), 0);
  EXPECT_TRUE(EnsureDirectory(Path("link"), 0700).error().Is(kIsLink));
  EXPECT_TRUE(Chmod(Path("link"), 0777).error().Is(kIsLink));
  EXPECT_EQ(Lstat(Path("x"))->mode, 0750u);

  ASSERT_TRUE(Chmod(Path("x"), 0755).ok());
  ASSERT_TRUE(EnsureDirectory(Path("x"), 0700).ok());
  EXPECT_EQ(Lstat(Path("x"))->mode, 0700u);
  EXPECT_TRUE(OwnerOnly(Path("x")).value());
  ASSERT_TRUE(Chmod(Path("x"), 0710).ok());
  EXPECT_FALSE(OwnerOnly(Path("x")).value());
  EXPECT_EQ(CurrentUserId(), std::to_string(::geteuid()));
  EXPECT_TRUE(SyncDir(Path("x")).ok());
}

// What makes an entry not the user's alone is named: another owner first, then a group or other
// write bit with the mode it has.
// The command a person is told to type makes exactly the folder named, and its parents, when the
// shell runs it: whatever the name holds that the shell would split, expand or take for an option.
TEST_F(PosixBackEndTest, TheCommandThatMakesAFolderMakesExactlyThatOne) {
  EXPECT_EQ(MakeDirectoriesCommand("/work/site-1/a_b.c"), "mkdir -p /work/site-1/a_b.c");
  for (const std::string& relative : {std::string("plain/deep"), std::string("with space/and 'quote'"),
                                      std::string("~tilde/$HOME/*"), std::string("-dash/中文"), std::string("a;b&c|d")}) {
    SCOPED_TRACE(relative);
    SpawnOptions shell;
    shell.program = "/bin/sh";
    shell.argv = {"sh", "-c", MakeDirectoriesCommand(relative)};
    shell.working_directory = dir_.path();
    auto child = Spawn(shell);
    ASSERT_OK(child);
    auto status = child->Wait();
    ASSERT_OK(status);
    EXPECT_TRUE(status->success());
    auto made = Lstat(dir_.Join(relative));
    ASSERT_OK(made);
    EXPECT_TRUE(IsRealDirectory(*made));
  }
}

TEST_F(PosixBackEndTest, AnEntryOthersOwnOrMayWriteIsNamedWithItsCause) {
  support::WriteFile(Path("f"), "");
  struct Row {
    Mode mode;
    const char* cause;
  } rows[] = {{0600, ""},
              {0644, ""},
              {0755, ""},
              {0620, "is open to other users (mode 0620)"},
              {0602, "is open to other users (mode 0602)"},
              {0777, "is open to other users (mode 0777)"},
              {01777, "is open to other users (mode 1777)"}};
  for (const Row& row : rows) {
    ASSERT_OK(Chmod(Path("f"), row.mode));
    ASSERT_OK_AND_ASSIGN(FileInfo info, Lstat(Path("f")));
    EXPECT_EQ(NotUsersOwn(info), row.cause) << std::oct << row.mode;
  }
  ASSERT_OK(Chmod(Path("f"), 0600));
  if (!support::GiveToAnotherUser(Path("f"))) return;  // only root may
  ASSERT_OK_AND_ASSIGN(FileInfo given, Lstat(Path("f")));
  EXPECT_EQ(NotUsersOwn(given), "is owned by user 4242");
}

TEST_F(PosixBackEndTest, ExclusiveCreateSetsTheExactModeWhateverTheMask) {
  mode_t old_umask = ::umask(077);
  auto file = CreateExclusive(Path("new"), 0644);
  ::umask(old_umask);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->Stat()->mode, 0644u);
}

// A FIFO without a writer would block an ordinary open forever.
TEST_F(PosixBackEndTest, APipeIsListedAsOtherAndNeverOpenedAsAFile) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  auto fifo = OpenRegularNoFollow(Path("fifo"));
  ASSERT_FALSE(fifo.ok());
  EXPECT_TRUE(fifo.error().Is(kNotRegular));
  EXPECT_TRUE(OpenOrCreateNoFollow(Path("fifo"), 0600).error().Is(kNotRegular));
  ASSERT_OK_AND_ASSIGN(std::vector<DirEntry> entries, ReadDir(dir_.path()));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].type, FileType::kOther);
  ASSERT_OK(RemoveAll(dir_.path() + "/fifo"));
  EXPECT_TRUE(Lstat(Path("fifo")).error().Is(kNotExist));
}

TEST_F(PosixBackEndTest, AnErrorCarriesTheSystemsText) {
  auto missing = OpenRegularNoFollow(Path("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + Path("missing") + ": No such file or directory");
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

// A runtime directory that cannot be used is refused with what is wrong with it, so that a
// person knows what to remove or mend.
TEST(NamedPipe, AnUnusableRuntimeDirectoryIsRefusedWithItsCause) {
  support::TempDir root;
  ASSERT_OK(MkdirAll(root.Join("private"), 0700));
  ASSERT_OK(MkdirAll(root.Join("open"), 0700));
  ASSERT_OK(Chmod(root.Join("open"), 0755));
  ASSERT_EQ(::symlink(root.Join("private").c_str(), root.Join("link").c_str()), 0);
  support::WriteFile(root.Join("file"), "");
  const std::pair<std::string, std::string> cases[] = {
      {root.Join("link"), "is a symbolic link"},
      {root.Join("file"), "is not a directory"},
      {root.Join("open"), "is open to other users (mode 0755)"},
      {root.Join("missing"), "does not exist"},
      {"relative/dir", "is not an absolute path"},
  };
  for (const auto& [dir, cause] : cases) {
    SpawnOptions options;
    options.program = ProbePath();
    options.argv = {"platform_probe", "pipe", std::string(kPipeNamePrefix) + "platform-test-refused"};
    options.environment = Environment{"XDG_RUNTIME_DIR=" + dir};
    options.stderr_mode = Stdio::kPipe;
    auto child = Spawn(options);
    ASSERT_OK(child);
    std::string said;
    char chunk[512];
    for (auto n = child->stderr_pipe().Read(chunk); n.ok() && *n > 0; n = child->stderr_pipe().Read(chunk)) {
      said.append(chunk, *n);
    }
    EXPECT_EQ(child->Wait()->code, 1) << dir;
    EXPECT_EQ(said, "runtime directory " + dir + ": " + cause + "\n");
  }
}

// The soft descriptor limit, lowered here for a while and put back whatever the test finds.
class DescriptorLimitTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0); }
  void TearDown() override { EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved_), 0); }
  void SetSoft(rlim_t soft) {
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  rlimit saved_{};
};

// The soft limit rises towards what is wanted, within the hard limit, and never falls.
TEST_F(DescriptorLimitTest, RaisingGoesUpToTheWantedCountWithinTheHardLimit) {
  if (saved_.rlim_max != RLIM_INFINITY && saved_.rlim_max < 256) GTEST_SKIP() << "hard limit " << saved_.rlim_max;
  SetSoft(64);
  EXPECT_EQ(RaiseDescriptorLimit(128), std::optional<std::size_t>(128));
  EXPECT_EQ(RaiseDescriptorLimit(100), std::optional<std::size_t>(128));
  EXPECT_EQ(DescriptorLimit(), std::optional<std::size_t>(128));
  if (saved_.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(RaiseDescriptorLimit(static_cast<std::size_t>(saved_.rlim_max) + 1),
              std::optional<std::size_t>(saved_.rlim_max));
  }
}

// With every descriptor the soft limit allows in use, the process has run out of them; once one
// is given back, it has not. The table is filled exactly, with no open failing meanwhile: a
// sanitizer runtime needs a descriptor for its own checks of what a failure makes.
TEST_F(DescriptorLimitTest, ATableAtItsLimitIsExhausted) {
  support::TempDir scratch;
  const std::string path = scratch.path() + "/file";
  support::WriteFile(path, "x");
  EXPECT_FALSE(DescriptorsExhausted());
  // The limit bounds descriptor numbers: it goes above the highest in use, and every number below
  // it that is free is taken. The listing's own descriptor is closed again once it is read.
  const std::vector<DirEntry> listed = ReadDir("/proc/self/fd").value();
  std::size_t highest = 0;
  for (const DirEntry& entry : listed) highest = std::max<std::size_t>(highest, std::stoul(entry.name));
  const std::size_t limit = highest + 16;
  SetSoft(static_cast<rlim_t>(limit));
  std::vector<File> held;
  for (std::size_t i = 0; i < limit - (listed.size() - 1); ++i) {
    auto file = OpenRegularNoFollow(path);
    ASSERT_OK(file);
    held.push_back(std::move(file).value());
  }
  EXPECT_TRUE(DescriptorsExhausted());
  held.pop_back();
  EXPECT_FALSE(DescriptorsExhausted());
}

// A socket bound at `path` and left in place (the descriptor is closed, the entry stays).
bool BindSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  path.copy(address.sun_path, path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// The session bus a login session would name is trusted at its place only as the system leaves
// it: the user's own socket in the user's own directory that nobody else may use. Every other
// shape is somebody else's, or no bus at all.
TEST_F(PosixBackEndTest, TheUsersSessionBusIsTrustedOnlyAsTheSystemLeavesIt) {
  struct Row {
    const char* name;
    // Changes the good runtime directory `dir` (its bus socket in place); false skips the row.
    std::function<bool(const std::string& dir)> arrange;
    bool trusted;
  };
  const Row rows[] = {
      {"the user's own socket in the user's own private directory", [](const std::string&) { return true; }, true},
      {"no socket", [](const std::string& dir) { return Remove(dir + "/bus").ok(); }, false},
      {"a directory others may enter", [](const std::string& dir) { return Chmod(dir, 0711).ok(); }, false},
      {"a directory the group may read", [](const std::string& dir) { return Chmod(dir, 0740).ok(); }, false},
      {"a regular file in the socket's place",
       [](const std::string& dir) { return Remove(dir + "/bus").ok() && WriteFileAtomic(dir, "bus", "x").ok(); },
       false},
      {"a link to a socket elsewhere",
       [](const std::string& dir) {
         return Rename(dir + "/bus", dir + "/elsewhere").ok() && ::symlink("elsewhere", (dir + "/bus").c_str()) == 0;
       },
       false},
      {"a socket of another user", [](const std::string& dir) { return support::GiveToAnotherUser(dir + "/bus"); },
       false},
      {"a directory of another user", [](const std::string& dir) { return support::GiveToAnotherUser(dir); }, false},
  };
  int row_number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dir = Path("run-" + std::to_string(++row_number));
    ASSERT_OK(Mkdir(dir, 0700));
    ASSERT_TRUE(BindSocket(dir + "/bus"));
    if (!row.arrange(dir)) {
      // Only root may give an entry away.
      EXPECT_NE(::geteuid(), 0u);
      continue;
    }
    std::optional<std::string> address = SessionBusIn(dir);
    if (row.trusted) {
      EXPECT_EQ(address, "unix:path=" + dir + "/bus");
    } else {
      EXPECT_EQ(address, std::nullopt);
    }
  }
  // The link to a good directory is not that directory.
  ASSERT_EQ(::symlink(Path("run-1").c_str(), Path("linked").c_str()), 0);
  EXPECT_EQ(SessionBusIn(Path("linked")), std::nullopt);
  // A name D-Bus addresses cannot carry as it is is escaped.
  const std::string spaced = Path("a dir,=x");
  ASSERT_OK(Mkdir(spaced, 0700));
  ASSERT_TRUE(BindSocket(spaced + "/bus"));
  EXPECT_EQ(SessionBusIn(spaced), "unix:path=" + Path("a%20dir%2C%3Dx") + "/bus");
}

}  // namespace
}  // namespace platform
