// Browser opening through a stand-in opener that reports its arguments.
#include "platform/browser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

using BrowserTest = support::TempDirTest;
using support::WriteFile;

TEST_F(BrowserTest, TheUrlReachesTheOpenerAsOneArgumentWithoutAShell) {
  ASSERT_TRUE(Mkdir(Path("bin"), 0700).ok());
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  WriteFile(Path("bin/xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + Path("fifo") + "'\n", 0700);
  int fd = ::open(Path("fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  const std::string url = "https://example.com/a b?q=$(touch " + Path("pwned") + ")&r=;ls";
  const std::string dirs[] = {Path("empty"), Path("bin")};
  ASSERT_TRUE(OpenUrlInBrowser(base::Context::Background(), url, dirs).ok());

  std::string received;
  pollfd readable{fd, POLLIN, 0};
  while (received.find('\n', received.find('\n') + 1) == std::string::npos) {
    ASSERT_EQ(::poll(&readable, 1, 60000), 1);
    char buffer[512];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(received, "1\n" + url + "\n");
  EXPECT_TRUE(Lstat(Path("pwned")).error().Is(kNotExist));
}

// What xdg-open does on a machine with no desktop and no browser: it says so by its exit code,
// and the caller then tells the person to open the address by hand.
TEST_F(BrowserTest, AnOpenerThatFindsNoWayToOpenIsAFailure) {
  for (const char* code : {"3", "0"}) {
    const std::string dir = Path(std::string("exits-") + code);
    ASSERT_TRUE(Mkdir(dir, 0700).ok());
    WriteFile(dir + "/xdg-open", std::string("#!/bin/sh\nexit ") + code + "\n", 0700);
    const std::string dirs[] = {dir};
    base::Status opened = OpenUrlInBrowser(base::Context::Background(), "https://example.com", dirs);
    if (code == std::string("3")) {
      EXPECT_TRUE(!opened.ok() && opened.error().Is(kUnavailable));
    } else {
      EXPECT_TRUE(opened.ok());
    }
  }
}

TEST_F(BrowserTest, RefusalsStartNothing) {
  const std::string none[] = {Path("empty")};
  EXPECT_TRUE(OpenUrlInBrowser(base::Context::Background(), "https://example.com", none).error().Is(kNotExist));
  EXPECT_TRUE(OpenUrlInBrowser(base::Context::Background(), "--help", none).error().Is(kInvalidArgument));
  EXPECT_TRUE(OpenUrlInBrowser(base::Context::Background(), "", none).error().Is(kInvalidArgument));
  base::Context cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  EXPECT_TRUE(OpenUrlInBrowser(cancelled, "https://example.com", none).error().Is(base::kCanceled));
  EXPECT_EQ(DefaultBrowserOpenerDirs().size(), 3u);
  EXPECT_EQ(DefaultBrowserOpenerDirs()[0], "/usr/bin");
}

}  // namespace
}  // namespace platform
