// daemon.json: the strict reader, the one written form, the single-instance lock on a real app
// directory, and the stage and reason of every write step that fails.
#include "watchdaemon/daemon_state.h"

#include <gtest/gtest.h>

#include <string>

#include "support/others_access.h"
#include "support/status.h"
#include "support/temp_dir.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/special_files.h"
#include "platform/wine.h"
#include "watchdaemon/diagnostics.h"
#include "watchdaemon/errors.h"

namespace watchdaemon {
namespace {

constexpr char kLine[] =
    R"({"schema_version":"morvane.daemon/v1","boot_id":"77777777-7777-4777-8777-777777777777","port":40123,)"
    R"("process_id":4242,"started_at":"2026-08-13T10:00:00.12Z"})";

State SampleState() {
  State state;
  state.boot_id = uuid::Parse("77777777-7777-4777-8777-777777777777").value();
  state.port = 40123;
  state.process_id = 4242;
  state.started_at = timestamp::Timestamp::FromUnix(1786615200, 120'000'000);
  return state;
}

// `text` with its first `from` replaced by `to`.
std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  return text.replace(text.find(from), from.size(), to);
}

std::optional<FailureDiagnostic> DiagnosisOf(const base::Status& status) {
  return status.ok() ? std::nullopt : DiagnoseFailure(status.error());
}

TEST(DaemonStateCodec, WritesOneCompactLine) {
  EXPECT_EQ(EncodeState(SampleState()).value(), std::string(kLine) + "\n");
  EXPECT_EQ(DecodeState(std::string(kLine) + "\n").value(), SampleState());
}

TEST(DaemonStateCodec, ReadsStrictly) {
  const std::string line = kLine;
  const std::string cases[] = {
      "",
      line + line,
      Replaced(line, R"("port":40123)", R"("port":40123,"port":40123)"),
      Replaced(line, R"("port":40123)", R"("port":40123,"extra":1)"),
      Replaced(line, "40123", "1023"),
      Replaced(line, "40123", "65536"),
      Replaced(line, "40123", "40123.0"),
      Replaced(line, "40123", "4.0123e4"),
      Replaced(line, "40123", "\"40123\""),
      Replaced(line, "4242", "0"),
      Replaced(line, "77777777-7777-4777-8777-777777777777", "00000000-0000-0000-0000-000000000000"),
      Replaced(line, ".12Z", ".12+00:00"),
      Replaced(line, R"("boot_id":"77777777-7777-4777-8777-777777777777",)", ""),
      Replaced(line, "morvane.daemon/v1", "morvane.daemon/v2"),
      Replaced(line, "\"2026-08-13T10:00:00.12Z\"", "null"),
      line + std::string(kMaxDaemonStateBytes - line.size() + 1, ' '),
  };
  for (const std::string& text : cases) {
    auto decoded = DecodeState(text);
    ASSERT_FALSE(decoded.ok()) << text.substr(0, 200);
    EXPECT_TRUE(decoded.error().Is(kErrDaemonStateRead));
    EXPECT_EQ(DiagnoseFailure(decoded.error()), FailureDiagnostic("daemon_state_validate", "invalid_data"));
  }
  EXPECT_TRUE(DecodeState(line + std::string(kMaxDaemonStateBytes - line.size(), ' ')).ok());
  EXPECT_TRUE(DecodeState(line + " \n\t").ok());
}

class DaemonLockTest : public ::testing::Test {
 protected:
  std::string Path(std::string_view relative) const { return dir_.Join(relative); }

  support::TempDir dir_;
  std::string app_ = dir_.Join("app/dir");
  std::string file_ = dir_.Join("app/dir/daemon.json");
};

TEST_F(DaemonLockTest, CreatesTheFileAndHoldsItAgainstASecondDaemon) {
  auto lock = DaemonLock::Acquire(app_);
  ASSERT_OK(lock);
  EXPECT_EQ(support::ReadFile(file_), "");
  ASSERT_TRUE((*lock)->WriteState(SampleState()).ok());
  EXPECT_EQ(support::ReadFile(file_), std::string(kLine) + "\n");

  auto second = DaemonLock::Acquire(app_);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(kErrAlreadyRunning));
  // Readers are never blocked, and a refused daemon changes nothing.
  EXPECT_EQ(platform::ReadFileNoFollow(file_, kMaxDaemonStateBytes).value(), std::string(kLine) + "\n");

  EXPECT_TRUE((*lock)->Close().ok());
  EXPECT_TRUE((*lock)->Close().ok());
  EXPECT_EQ(support::ReadFile(file_), std::string(kLine) + "\n");
  EXPECT_TRUE(DaemonLock::Acquire(app_).ok());
}

TEST_F(DaemonLockTest, RefusesAnythingButARegularFile) {
  support::MakeDir(file_);
  EXPECT_TRUE(DaemonLock::Acquire(app_).error().Is(kErrDaemonLockUnavailable));
  ASSERT_TRUE(platform::RemoveDir(file_).ok());
  // Wine makes no symbolic link: that case waits for a run on Windows itself.
  if (!platform::WineVersion()) {
    support::WriteFile(Path("elsewhere.json"), "");
    ASSERT_TRUE(platform::CreateSymlink(Path("elsewhere.json"), file_).ok());
    EXPECT_TRUE(DaemonLock::Acquire(app_).error().Is(kErrDaemonLockUnavailable));
    ASSERT_TRUE(platform::Remove(file_).ok());
  }
  support::WriteFile(Path("app/file"), "");
  EXPECT_TRUE(DaemonLock::Acquire(Path("app/file")).error().Is(kErrAppDirectoryCreate));
  EXPECT_TRUE(DaemonLock::Acquire("relative/dir").error().Is(kErrAppDirectoryCreate));
}

// A daemon.json somebody else may write names the pipe a notifier is reached through: the lock
// refuses it as it stands, naming it and why, and leaves its bytes.
void ExpectRefusedAsItStands(const std::string& app, const std::string& file) {
  const std::string cause = platform::NotUsersOwn(platform::Lstat(file).value());
  ASSERT_FALSE(cause.empty());
  const std::string bytes = support::ReadFile(file);
  auto lock = DaemonLock::Acquire(app);
  ASSERT_FALSE(lock.ok());
  EXPECT_TRUE(lock.error().Is(kErrDaemonLockUnavailable)) << lock.error().message();
  EXPECT_NE(lock.error().message().find(file + " " + cause), std::string::npos) << lock.error().message();
  EXPECT_EQ(DiagnoseFailure(lock.error()), FailureDiagnostic("daemon_lock_acquire", "permission_denied"));
  EXPECT_EQ(support::ReadFile(file), bytes);
}

TEST_F(DaemonLockTest, RefusesItsOwnFileLeftOpenToOthers) {
  support::WriteFile(file_, "{}");
  ASSERT_TRUE(support::LetOthersChange(file_));
  ExpectRefusedAsItStands(app_, file_);
}

// Another account of this computer put it in while the person's app directory was open to it.
TEST_F(DaemonLockTest, RefusesAFileOfAnotherAccounts) {
  if (auto why = support::NoOtherAccount()) {
    GTEST_SKIP() << *why;
  }
  ASSERT_TRUE(platform::Chmod(dir_.path(), 0755).ok());
  ASSERT_TRUE(platform::MkdirAll(app_, 0777).ok());
  ASSERT_TRUE(support::RunShellAsOtherAccount("printf '{}' > '" + file_ + "'\nchmod 0644 '" + file_ + "'"));
  ASSERT_TRUE(platform::Chmod(app_, 0700).ok());
  ExpectRefusedAsItStands(app_, file_);
}

TEST_F(DaemonLockTest, EachFailingWriteStepSaysWhereAndWhy) {
  struct Case {
    std::string_view stage;
    base::Error fault;
    std::string_view reason;
  };
  const Case cases[] = {
      {"daemon_state_truncate", platform::kPermission, "permission_denied"},
      {"daemon_state_seek", base::Error::New("seek failed"), "io_failure"},
      {"daemon_state_permissions", platform::kNotExist, "path_unavailable"},
      {"daemon_state_write", platform::kLocked, "lock_conflict"},
      {"daemon_state_sync", platform::kStorageFull, "storage_full"},
  };
  auto lock = DaemonLock::Acquire(app_);
  ASSERT_TRUE(lock.ok());
  for (const Case& c : cases) {
    (*lock)->SetFaultForTest([&](std::string_view stage) -> std::optional<base::Error> {
      if (stage == c.stage) return c.fault;
      return std::nullopt;
    });
    base::Status written = (*lock)->WriteState(SampleState());
    ASSERT_FALSE(written.ok()) << c.stage;
    EXPECT_EQ(written.error().message(), "watch daemon state write failed");
    EXPECT_TRUE(written.error().Is(kErrDaemonStateWrite));
    EXPECT_EQ(DiagnosisOf(written), FailureDiagnostic(std::string(c.stage), std::string(c.reason)));
  }
  (*lock)->SetFaultForTest([](std::string_view stage) -> std::optional<base::Error> {
    if (stage == "daemon_state_read") return platform::kPermission;
    return std::nullopt;
  });
  EXPECT_EQ(DiagnosisOf((*lock)->WriteState(SampleState())),
            FailureDiagnostic("daemon_state_readback", "permission_denied"));

  (*lock)->SetFaultForTest({});
  State invalid = SampleState();
  invalid.port = 80;
  EXPECT_EQ(DiagnosisOf((*lock)->WriteState(invalid)), FailureDiagnostic("daemon_state_validate", "invalid_data"));
  ASSERT_TRUE((*lock)->Close().ok());
  EXPECT_EQ(DiagnosisOf((*lock)->WriteState(SampleState())), FailureDiagnostic("daemon_state_write", "path_unavailable"));
}

}  // namespace
}  // namespace watchdaemon
