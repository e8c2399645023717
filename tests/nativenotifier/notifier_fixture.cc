#include "nativenotifier/notifier_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/hash.h"
#include "jsonio/write.h"
#include "platform/atomic_file.h"
#include "platform/executable.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "support/status.h"
#include "uuid/uuid.h"

namespace nativenotifier::testing {
namespace {

std::string Join(std::string_view a, std::string_view b) { return platform::NativePolicy().Join({a, b}); }

}  // namespace

void WriteTestFile(const std::string& path, std::string_view content, unsigned mode) {
  const platform::PathPolicy& paths = platform::NativePolicy();
  platform::AtomicWriteOptions options;
  options.mode = mode;
  base::Status written = platform::WriteFileAtomic(paths.Dir(path), paths.Base(path), content, options);
  ASSERT_OK(written);
}

NotifierFixture::NotifierFixture(const std::string& root, std::string_view host)
    : profile(ProfileForHost(host).value()),
      app_directory(Join(root, "app")),
      helper_directory(Join(root, "bin")),
      release(host == "codex" ? "codex:1.0.0:" + std::string(40, 'c') : "1.0.0-test") {
  EXPECT_TRUE(platform::EnsureDirectory(app_directory, 0700).ok());
  EXPECT_TRUE(platform::EnsureDirectory(helper_directory, 0700).ok());
  helper_path = Join(helper_directory, platform::ExecutableFileName(profile.windows_helper_name));
  auto program = platform::ReadFileNoFollow(MORVANE_SCRIPTED_NOTIFIER, 1ull << 30);
  EXPECT_TRUE(program.ok());
  WriteTestFile(helper_path, *program, 0700);
  sha256 = crypto::Sha256Hex(*program);
  boot_id = uuid::NewV4().value().String();
  WriteDaemonState();
}

void NotifierFixture::WriteScript(std::string_view script_members) const {
  std::string script = R"({"host":")" + std::string(profile.host) + R"(","release":")" + release +
                       R"(","sha256":")" + sha256 + R"(","app_directory":)";
  jsonio::AppendString(script, app_directory, jsonio::Escaping::kMinimal);
  if (!script_members.empty()) script += "," + std::string(script_members);
  WriteTestFile(Join(helper_directory, "notifier-script.json"), script + "}");
}

void NotifierFixture::WriteDaemonState() const {
  WriteTestFile(Join(app_directory, "daemon.json"),
                R"({"schema_version":"morvane.daemon/v1","boot_id":")" + boot_id +
                    R"(","port":41234,"process_id":)" + std::to_string(platform::CurrentProcessId()) +
                    R"(,"started_at":"2026-03-01T08:00:00Z"})" + "\n");
}

void NotifierFixture::WriteEnabledState(const std::string& state_release, const std::string& state_sha256) const {
  State state;
  state.platform_identity = std::string(profile.windows_aumid);
  state.helper_release = state_release;
  state.helper_sha256 = state_sha256;
  const std::string dir = Join(app_directory, "native-notifier");
  ASSERT_TRUE(platform::EnsureDirectory(dir, 0700).ok());
  WriteTestFile(Join(dir, "state.json"), EncodeState(state));
}

WindowsClientConfig NotifierFixture::Config() const {
  WindowsClientConfig config;
  config.profile = profile;
  config.app_directory = app_directory;
  config.app_origin = std::string(kTestAppOrigin);
  config.daemon_release = release;
  config.helper_release = release;
  config.helper_sha256 = sha256;
  config.helper_path = helper_path;
  return config;
}

ClientTimeouts NotifierFixture::Timeouts() {
  ClientTimeouts timeouts;
  timeouts.pipe_open = timeouts.handshake = timeouts.show = std::chrono::seconds(60);
  timeouts.exit_after_result = timeouts.configure_exit = std::chrono::seconds(60);
  return timeouts;
}

std::vector<std::string> NotifierFixture::Frames() const {
  std::vector<std::string> lines;
  auto text = platform::ReadFileNoFollow(Join(helper_directory, "frames.log"), 1 << 20);
  if (!text.ok()) return lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return lines;
}

int NotifierFixture::Starts() const {
  auto text = platform::ReadFileNoFollow(Join(helper_directory, "starts.log"), 1 << 20);
  return text.ok() ? static_cast<int>(std::count(text->begin(), text->end(), '\n')) : 0;
}

}  // namespace nativenotifier::testing
