// The real `artifact` program at a person's terminal, against the fake service on loopback: exit
// codes, standard output against standard error and the JSON line shapes scripts rely on; a first
// session (login, pull, watch); the foreground watch against the fake serving TLS under the
// build's own origin; and progress and prompts through a pseudo-terminal (`script`).
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/client.h"
#include "buildinfo/buildinfo.h"
#include "credentialstore/store.h"
#include "credentialstore/system_backend.h"
#include "crypto/hash.h"
#include "fakeservice/fake_service.h"
#include "loopback/raw_client.h"
#include "nlohmann/json.hpp"
#include "harness.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "notifierprogram/notification_bus.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace cli {
namespace {

using namespace std::chrono_literals;

std::string BuildPath(const std::string& relative) {
  return platform::Getenv("MORVANE_BUILD_DIR").value_or("") + "/" + relative;
}

using testing::Outcome;

// What a pipe held until its end (nothing when it could not be read).
std::string ReadRest(platform::File& pipe) {
  auto bytes = pipe.ReadAll(1 << 20);
  return bytes.ok() ? *bytes : std::string();
}

// Reads one line (its line feed included) from a pipe; empty at the end of the stream.
std::string ReadLine(platform::File& pipe) {
  std::string line;
  char c = 0;
  while (line.empty() || line.back() != '\n') {
    auto n = pipe.Read(std::span<char>(&c, 1));
    if (!n.ok() || *n == 0) break;
    line.push_back(c);
  }
  return line;
}

// Reads from a pipe until what was read ends with `text`; all of it (what came before the end of
// the stream, when that came first).
std::string ReadUntil(platform::File& pipe, std::string_view text) {
  std::string read;
  char c = 0;
  while (!read.ends_with(text)) {
    auto n = pipe.Read(std::span<char>(&c, 1));
    if (!n.ok() || *n == 0) break;
    read.push_back(c);
  }
  return read;
}

using testing::SourceFile;

// The fake as the development build's server on plain http; or, with `tls`, serving TLS under the
// build's own server origin, which the program reaches through the test builds' routing.
fakeservice::Options FakeOptions(bool tls, const support::TempDir& home) {
  fakeservice::Options options;
  if (!tls) return options;
  const std::string origin(buildinfo::Current().server_url);
  options.tls = true;
  options.tls_dir = home.Join("tls");
  options.tls_names = {origin.substr(origin.find("://") + 3)};
  options.public_origin = origin;
  return options;
}

class ArtifactAtATerminal : public ::testing::Test {
 protected:
  explicit ArtifactAtATerminal(bool tls = false) : tls_(tls), fake_(FakeOptions(tls, home_)) {}

  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    fake_.SetPollInterval(1s);
    local_ = home_.Join("AppData/Local");
    support::MakeDir(local_);
  }

  // A home of its own, the way to the fake, and a browser opener that opens nothing.
  platform::Environment Env() const {
    platform::Environment env = {"HOME=" + home_.path(), "LOCALAPPDATA=" + local_,
                                 "XDG_STATE_HOME=" + home_.Join(".local/state"), "PATH=/usr/bin:/bin", "SHELL=/bin/sh",
                                 "BROWSER=/bin/true"};
    if (!bus_address_.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
    if (!tls_) {
      env.push_back("RIZIZIRU_ZEZ_AZA=" + fake_.origin());
      return env;
    }
    env.push_back("MORVANE_TEST_CONNECT_TO=" + PublicHost() + ":443:127.0.0.1:" + std::to_string(fake_.port()));
    env.push_back("MORVANE_TEST_CA_FILE=" + fake_.ca_path());
    return env;
  }

  // The session bus the programs are given, when a test has one.
  std::string bus_address_;

  // The host name of the origin the fake calls itself.
  std::string PublicHost() const { return fake_.public_origin().substr(fake_.public_origin().find("://") + 3); }

  platform::SpawnOptions Options(const std::string& program, std::vector<std::string> argv) const {
    platform::SpawnOptions options;
    options.program = program;
    options.argv = std::move(argv);
    options.environment = Env();
    options.working_directory = home_.path();
    options.stdin_mode = platform::Stdio::kPipe;
    options.stdout_mode = platform::Stdio::kPipe;
    options.stderr_mode = platform::Stdio::kPipe;
    return options;
  }

  // Runs the program to its end with `input` on standard input, in `folder` (else the home).
  Outcome RunProgram(const std::string& program, std::vector<std::string> argv, const std::string& input = "",
                     const std::string& folder = "") const {
    platform::SpawnOptions options = Options(program, std::move(argv));
    if (!folder.empty()) options.working_directory = folder;
    auto child = platform::Spawn(options);
    EXPECT_TRUE(child.ok());
    if (!child.ok()) return {};
    EXPECT_TRUE(child->stdin_pipe().WriteAll(input).ok());
    EXPECT_TRUE(child->stdin_pipe().Close().ok());
    Outcome outcome;
    outcome.out = ReadRest(child->stdout_pipe());
    outcome.err = ReadRest(child->stderr_pipe());
    auto status = child->Wait();
    if (status.ok() && status->code) outcome.code = *status->code;
    return outcome;
  }

  Outcome Artifact(const std::vector<std::string>& args, const std::string& folder = "") const {
    std::vector<std::string> argv = {"artifact"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(BuildPath("artifact"), argv, "", folder);
  }

  // `command` run by `script` at a pseudo-terminal; standard output and error both arrive in
  // what `script` prints, with the terminal's line endings.
  Outcome AtATerminal(const std::string& command, const std::string& typed = "") const {
    return RunProgram("/usr/bin/script", {"script", "-qec", command, "/dev/null"}, typed);
  }
  // The same, left running: what is written to its standard input is typed at the terminal
  // (Ctrl-C included), and its standard output is what the terminal shows, echo included.
  base::Result<platform::Child> StartAtATerminal(const std::string& command) const {
    return platform::Spawn(Options("/usr/bin/script", {"script", "-qec", command, "/dev/null"}));
  }

  // Logs in with the real program, approving in the fake once the address is on screen (as
  // `user_id` when given, else as a new user).
  fakeservice::Installation LogIn(const std::string& user_id = {}) {
    auto child = platform::Spawn(Options(BuildPath("artifact"), {"artifact", "login"}));
    EXPECT_TRUE(child.ok());
    if (!child.ok()) return {};
    EXPECT_EQ(ReadLine(child->stdout_pipe()), "请在浏览器中完成 Morvane 登录与授权：\n");
    std::string url = ReadLine(child->stdout_pipe());
    EXPECT_EQ(url.rfind(fake_.public_origin() + "/activate/da_", 0), 0u) << url;
    url.pop_back();
    fakeservice::Installation approved = fake_.ApproveDevice(url.substr(url.rfind('/') + 1), user_id);
    EXPECT_EQ(ReadRest(child->stdout_pipe()), "正在等待浏览器确认...\nMorvane 登录完成。\n");
    EXPECT_EQ(ReadRest(child->stderr_pipe()), "");
    auto status = child->Wait();
    EXPECT_TRUE(status.ok() && status->code == 0);
    return approved;
  }

  // Publishes `files` as revision 1 of a new artifact of the login's user; answers its slug.
  // The service as `login` reaches it.
  base::Result<apiclient::Client> ClientOf(const fakeservice::Installation& login) {
    apiclient::TestTransportConfig transport{fake_.ca_path(), {}};
    if (tls_) transport.routes.push_back({PublicHost(), 443, "127.0.0.1", fake_.port()});
    return apiclient::Client::NewAuthenticated(fake_.public_origin(), {apiclient::TestTransport(transport), 10s},
                                               login.credential);
  }

  std::string Publish(const fakeservice::Installation& login, const std::vector<SourceFile>& files) {
    auto client = ClientOf(login);
    EXPECT_TRUE(client.ok());
    if (!client.ok()) return "";
    const std::string slug = testing::PublishFirstRevision(*client, files);
    auto manifest = client->GetManifest(base::Context::Background(), slug, 1);
    if (manifest.ok()) manifest_hash_ = manifest->manifest.hash();
    return slug;
  }

  support::TempDir home_;
  const bool tls_;
  fakeservice::FakeService fake_;
  std::string local_;
  std::string manifest_hash_;
};

const char kUsage[] =
    "用法：\n"
    "  artifact version [--json]\n"
    "  artifact doctor [--server URL] [--json] [--timeout 5s]\n"
    "  artifact login [--server URL] [--timeout 10m]\n"
    "  artifact pull [--workspace DIR] [--artifact SLUG] [--force] [--server URL] [--json]\n"
    "  artifact watch [--workspace DIR] [--foreground] [--enable-notifications|--disable-notifications] [--server URL] [--json]\n"
    "  artifact mcp [--host dudorazed|codex]  # 由 DudoRazed 或 Codex 以 stdio MCP server 方式启动\n"
    "\n"
    "确认式发布由 DudoRazed 经 artifact mcp 的 MCP 工具提供。\n"
    "独立 CLI 已提供安全 pull 与自动 watch；删除仍交给 DudoRazed 确认式发布。\n"
    "watch 默认请求已配置的操作系统后台服务管理器；未安装时安全失败。临时前台运行及目录确认使用 --foreground。\n";

std::string WatchLine(const std::string& status, const std::string& next_action) {
  return R"({"schema_version":"morvane.watch-result/v1","status":")" + status +
         R"(","artifact_slug":"","revision":0,"file_count":0,"total_bytes":0,"deletion_count":0,"deletion_paths":[],"deletion_hash":"","next_action":")" +
         next_action + "\"}\n";
}

// Over TLS under the build's origin, on a session bus with a notification service: the
// foreground watch can switch notifications on.
class ArtifactOverTLS : public ArtifactAtATerminal {
 protected:
  ArtifactOverTLS() : ArtifactAtATerminal(true) {}

  void SetUp() override {
    ArtifactAtATerminal::SetUp();
    const std::string directory = home_.Join("bus");
    ASSERT_TRUE(platform::MkdirAll(directory, 0700).ok());
    bus_.emplace(directory);
    if (bus_->available()) bus_address_ = bus_->address();
  }

  std::optional<notifierprogram::testing::NotificationBus> bus_;
};

// Ends `child` with SIGKILL unless the guard is dropped within `bound`, so that a program that
// stops reporting fails the test instead of hanging it.
std::jthread KillAfter(platform::Child& child, std::chrono::seconds bound) {
  return std::jthread([&child, bound](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, bound, [] { return false; });
    if (!stop.stop_requested()) base::ConsumeError(child.Kill());
  });
}

// The foreground watch of the real program, its daemon and watch engine speaking to the service
// the program was built for (the fake, over TLS). Not logged in, it says so; logged in, a pulled
// folder's save becomes the next revision and a deletion is parked for a person, each one NDJSON
// event; the parked deletion ends the watch, and the command with it.
TEST_F(ArtifactOverTLS, TheForegroundWatchPublishesASaveAndParksADeletion) {
  const std::string workspace = home_.Join("site");
  support::MakeDir(workspace);
  Outcome anonymous = Artifact({"watch", "--foreground", "--json", "--workspace", workspace});
  EXPECT_EQ(anonymous.code, 1);
  EXPECT_EQ(anonymous.out, WatchLine("authentication_required", "begin_login"));
  EXPECT_EQ(anonymous.err, "");

  fakeservice::Installation login = LogIn();
  const std::string slug =
      Publish(login, {{"css/site.css", "p{}", "text/css; charset=utf-8"},
                      {"index.html", "<p>one</p>", "text/html; charset=utf-8"}});
  Outcome pulled = Artifact({"pull", "--workspace", workspace, "--artifact", slug});
  ASSERT_EQ(pulled.code, 0) << pulled.err;
  // A folder that does not exist is said to be one, with the pull that makes it.
  Outcome missing = Artifact({"watch", "--foreground", "--workspace", workspace + "-missing"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "文件夹不存在：" + workspace +
                             "-missing\nwatch 已停止：workspace_control_unavailable；下一步：choose_safe_workspace（用同一个 "
                             "--workspace 和 --artifact a_… 运行 artifact pull，把产出物拉取到这里）。\n");
  fake_.ClearRequests();

  auto child = platform::Spawn(
      Options(BuildPath("artifact"), {"artifact", "watch", "--foreground", "--json", "--workspace", workspace}));
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->stdin_pipe().Close().ok());
  std::jthread guard = KillAfter(*child, 120s);
  auto next = [&] {
    const std::string line = ReadLine(child->stdout_pipe());
    return line.empty() ? nlohmann::json() : nlohmann::json::parse(line);
  };
  const nlohmann::json watching = next();
  EXPECT_EQ(watching["status"], "watching") << watching;
  EXPECT_EQ(watching["artifact_slug"], slug);
  EXPECT_EQ(watching["revision"], 1);

  support::WriteFile(workspace + "/index.html.new", "<p>two</p>");
  ASSERT_TRUE(platform::Rename(workspace + "/index.html.new", workspace + "/index.html").ok());
  const nlohmann::json published = next();
  EXPECT_EQ(published["status"], "published") << published;
  EXPECT_EQ(published["revision"], 2);
  EXPECT_EQ(published["next_action"], "continue_watching");

  ASSERT_TRUE(platform::Remove(workspace + "/css/site.css").ok());
  const nlohmann::json parked = next();
  EXPECT_EQ(parked["status"], "deletion_confirmation_required") << parked;
  EXPECT_EQ(parked["deletion_count"], 1);
  EXPECT_EQ(parked["deletion_paths"], nlohmann::json::array({"css/site.css"}));
  EXPECT_EQ(parked["next_action"], "prepare_publish");

  // The parked deletion ends the watch: the command ends with it, exit 1, and nothing more is
  // printed. Its input being no terminal, it asked nothing.
  EXPECT_EQ(ReadRest(child->stdout_pipe()), "");
  EXPECT_EQ(ReadRest(child->stderr_pipe()), "");
  auto status = child->Wait();
  EXPECT_TRUE(status.ok() && status->code == 1);
  guard.request_stop();
  EXPECT_TRUE(fake_.DaemonRegistrations().empty()) << "unregistered";

  // One change set, of the whole folder, and only the new content uploaded.
  std::vector<nlohmann::json> commits;
  int uploads = 0;
  for (const fakeservice::LoggedRequest& r : fake_.Requests()) {
    if (r.method == "POST" && r.path.ends_with("/changesets")) commits.push_back(nlohmann::json::parse(r.body));
    uploads += r.method == "PUT" && r.path.find("/blobs/") != std::string::npos;
  }
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0]["kind"], "full_manifest");
  EXPECT_EQ(commits[0]["change_summary"], "Automatic sync");
  EXPECT_EQ(uploads, 1);
}

// The foreground watch at a person's terminal, whose daemon asks its questions there. An
// interrupt while the notification question waits ends the watch before it registers, as a stop.
// With --json nothing is asked. A yes switches notifications on with the notifier the build put
// beside the program, whose desktop entry the fresh home gets; a web launch for a task this
// device has not seen asks for the task's folder, typed and confirmed with "  YES "; an
// interrupt while the next launch's question waits ends the watch at once with nothing more
// printed, and the daemon unregisters.
TEST_F(ArtifactOverTLS, TheForegroundWatchAsksAtTheTerminalAndAnInterruptEndsAnyQuestion) {
  if (bus_address_.empty()) GTEST_SKIP() << "no dbus-daemon with python3-dbusmock here, for the notification service";
  fakeservice::Installation login = LogIn();
  const std::string slug = Publish(login, {{"index.html", "<p>one</p>", "text/html; charset=utf-8"}});
  const std::string workspace = home_.Join("site");
  const std::string report = home_.Join("report");
  support::MakeDir(workspace);
  support::MakeDir(report);
  ASSERT_EQ(Artifact({"pull", "--workspace", workspace, "--artifact", slug}).code, 0);
  const std::string watch = "exec " + BuildPath("artifact") + " watch --foreground --workspace " + workspace;
  const std::string consent = "启用 Morvane 原生桌面通知？[y/N] ";
  const std::string interrupt = "\x03";
  auto ended = [](platform::Child& child) {
    auto status = child.Wait();
    return status.ok() && status->code ? *status->code : -1;
  };

  fake_.ClearRequests();
  {
    auto child = StartAtATerminal(watch);
    ASSERT_TRUE(child.ok());
    std::jthread guard = KillAfter(*child, 120s);
    ASSERT_TRUE(ReadUntil(child->stdout_pipe(), consent).ends_with(consent));
    ASSERT_TRUE(child->stdin_pipe().WriteAll(interrupt).ok());
    EXPECT_EQ(ReadRest(child->stdout_pipe()), "^C\r\nwatch 已安全停止。\r\n");
    EXPECT_EQ(ended(*child), 0);
  }
  for (const fakeservice::LoggedRequest& r : fake_.Requests()) EXPECT_NE(r.path, "/api/daemon/registrations") << "registered";

  {
    auto child = StartAtATerminal(watch + " --json");
    ASSERT_TRUE(child.ok());
    std::jthread guard = KillAfter(*child, 120s);
    const std::string shown = ReadUntil(child->stdout_pipe(), "\r\n");
    EXPECT_NE(shown.find(R"("status":"watching")"), std::string::npos) << shown;
    ASSERT_TRUE(child->stdin_pipe().WriteAll(interrupt).ok());
    EXPECT_EQ(ReadRest(child->stdout_pipe()), "^C");
    EXPECT_EQ(ended(*child), 0);
  }

  auto child = StartAtATerminal(watch);
  ASSERT_TRUE(child.ok());
  std::jthread guard = KillAfter(*child, 120s);
  ASSERT_TRUE(ReadUntil(child->stdout_pipe(), consent).ends_with(consent));
  ASSERT_TRUE(child->stdin_pipe().WriteAll("y\n").ok());
  const std::string watching = "正在监听产出物 " + slug + "，当前修订版 1。\r\n";
  EXPECT_EQ(ReadUntil(child->stdout_pipe(), watching), "y\r\n" + watching);
  EXPECT_TRUE(support::Exists(local_ + "/Morvane/native-notifier/state.json"));
  EXPECT_TRUE(support::Exists(home_.Join(".local/share/applications/Morvane.Desktop.Notifier.desktop")));
  const std::vector<fakeservice::FakeService::DaemonRegistration> daemons = fake_.DaemonRegistrations();
  ASSERT_EQ(daemons.size(), 1u);

  const std::string team = fake_.AddTeam("Reports", {login.user_id});
  auto launch = [&](const std::string& task) {
    fakeservice::LaunchClaims claims;
    claims.origin = std::string(buildinfo::Current().app_origin);
    claims.sub = login.user_id;
    claims.installation_id = login.installation_id;
    claims.boot_id = daemons[0].boot_id;
    claims.team_id = team;
    claims.task_public_id = task;
    const std::string body = R"({"capability":")" + fake_.MintLaunchToken(claims) + R"("})";
    const std::string port = std::to_string(daemons[0].port);
    return std::async(std::launch::async, [=] {
      return loopback_test::Exchange(
          daemons[0].port, loopback_test::Head("POST", "/v1/launch", "127.0.0.1:" + port,
                                               {"Origin: " + claims.origin, "Content-Type: application/json",
                                                "Content-Length: " + std::to_string(body.size())}) +
                               body);
    });
  };
  const std::string task = fake_.AddTask(team, "Write the report");
  std::future<loopback_test::RawResponse> first = launch(task);
  const std::string asked = "服务：" + fake_.public_origin() + "\r\nTeam：" + team + "\r\n任务：" + task +
                            "\r\n需要确认本地根目录。\r\n请输入绝对路径：";
  EXPECT_EQ(ReadUntil(child->stdout_pipe(), asked), asked);
  ASSERT_TRUE(child->stdin_pipe().WriteAll(report + "\n").ok());
  const std::string confirm = "规范化目录：" + report + "\r\n确认绑定？[y/N] ";
  EXPECT_EQ(ReadUntil(child->stdout_pipe(), confirm), report + "\r\n" + confirm);
  ASSERT_TRUE(child->stdin_pipe().WriteAll("  YES \n").ok());
  // Answered once the folder is bound (no desktop host is installed here to start).
  EXPECT_NE(first.get().status, 0);
  const std::string bindings = support::ReadFile(local_ + "/Morvane/bindings.json");
  EXPECT_NE(bindings.find(R"("root":")" + report + "\""), std::string::npos) << bindings;

  const std::string other = fake_.AddTask(team, "Check the figures");
  std::future<loopback_test::RawResponse> second = launch(other);
  const std::string again = "任务：" + other + "\r\n需要确认本地根目录。\r\n请输入绝对路径：";
  EXPECT_TRUE(ReadUntil(child->stdout_pipe(), again).ends_with(again));
  ASSERT_TRUE(child->stdin_pipe().WriteAll(interrupt).ok());
  EXPECT_EQ(ReadRest(child->stdout_pipe()), "^C\r\n");
  EXPECT_EQ(ended(*child), 0);
  guard.request_stop();
  second.wait();
  EXPECT_TRUE(fake_.DaemonRegistrations().empty()) << "unregistered";
  EXPECT_EQ(support::ReadFile(local_ + "/Morvane/bindings.json"), bindings);
}

// A folder pulled under a login whose store is gone (a keyring that held it, the device's id
// with it) was synced for another device: the watch says so in its words and says what mends it,
// and the pull it names does, after which the folder is watched.
TEST_F(ArtifactOverTLS, AWatchOfAFolderSyncedUnderALostLoginSaysThatAPullMendsIt) {
  fakeservice::Installation login = LogIn();
  const std::string slug = Publish(login, {{"index.html", "<p>one</p>", "text/html; charset=utf-8"}});
  const std::string workspace = home_.Join("site");
  support::MakeDir(workspace);
  ASSERT_EQ(Artifact({"pull", "--workspace", workspace, "--artifact", slug}).code, 0);
  ASSERT_TRUE(platform::RemoveAll(local_ + "/Morvane/credentials").ok());
  LogIn(login.user_id);

  Outcome refused = Artifact({"watch", "--foreground", "--workspace", workspace});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "watch 已停止：local_state_invalid；下一步：repair_local_state（用同一个 --workspace 运行 artifact pull）。\n");

  Outcome mended = Artifact({"pull", "--workspace", workspace});
  EXPECT_EQ(mended.code, 0) << mended.err;
  EXPECT_EQ(mended.out, "产出物 " + slug + " 已安全拉取到修订版 1。\n");

  auto child = platform::Spawn(
      Options(BuildPath("artifact"), {"artifact", "watch", "--foreground", "--json", "--workspace", workspace}));
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->stdin_pipe().Close().ok());
  std::jthread guard = KillAfter(*child, 120s);
  const std::string watching = ReadLine(child->stdout_pipe());
  EXPECT_NE(watching.find(R"("status":"watching")"), std::string::npos) << watching;
  ASSERT_TRUE(child->Interrupt().ok());
  auto status = child->Wait();
  EXPECT_TRUE(status.ok() && status->code == 0);
}

// Notifications that cannot be switched on end the watch before it starts, with their cause; the
// last line says that, and how to watch the same folder without them, not to choose another one.
// The program is installed beside a notifier one byte off the one built with it.
TEST_F(ArtifactOverTLS, NotificationsThatCannotBeSwitchedOnSayHowToWatchWithoutThem) {
  LogIn();
  const std::string workspace = home_.Join("site");
  support::MakeDir(workspace);
  const std::string bin = home_.Join("bin");
  support::MakeDir(bin);
  support::WriteFile(bin + "/artifact", support::ReadFile(BuildPath("artifact")), 0700);
  support::WriteFile(bin + "/MorvaneNotifier", support::ReadFile(BuildPath("MorvaneNotifier")) + "x", 0700);
  Outcome refused = RunProgram(
      bin + "/artifact", {"artifact", "watch", "--foreground", "--enable-notifications", "--workspace", workspace});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "原生通知无法切换；watch 未启动。\n"
            "原因：artifact 旁的通知程序不是与它一同构建的那一个（SHA-256 不符）。\n"
            "watch 已停止：原生通知无法切换；下一步：不用原生通知继续监听：用同一个 --workspace 运行 artifact watch --foreground，"
            "被问到是否启用原生通知时回答 n；修好通知程序后可再启用。\n");
}

// A foreground watch whose service does not answer says why, as doctor finds it at the address
// the daemon speaks to.
TEST_F(ArtifactOverTLS, AWatchTheServiceDoesNotAnswerSaysWhy) {
  LogIn();
  const std::string workspace = home_.Join("site");
  support::MakeDir(workspace);
  fake_.Stop();
  Outcome down = Artifact({"watch", "--foreground", "--workspace", workspace});
  EXPECT_EQ(down.code, 1);
  EXPECT_EQ(down.out, "");
  const std::string head =
      "watch 已停止：server_unavailable；下一步：retry_recovery（再次运行同一条命令）。\n"
      "诊断详情：request health endpoint: HTTP transport failed: ";
  EXPECT_EQ(down.err.rfind(head, 0), 0u) << down.err;
  EXPECT_TRUE(down.err.ends_with("（" + fake_.public_origin() + "）\n")) << down.err;
}

TEST_F(ArtifactAtATerminal, ExitCodesStreamsAndLineShapes) {
  const std::string health = R"({"status":"ok","service":"davudozo-vedizu","version":"fake","contract_version":"v1alpha1"})";
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const Row rows[] = {
      {{}, 2, "", kUsage},
      {{"help"}, 0, kUsage, ""},
      {{"--help"}, 0, kUsage, ""},
      {{"Version"}, 2, "", std::string("未知命令：Version\n\n") + kUsage},
      {{"version"}, 0, "artifact dev (unknown, unknown)\n", ""},
      {{"version", "--json"}, 0, "{\"version\":\"dev\",\"commit\":\"unknown\",\"build_date\":\"unknown\"}\n", ""},
      {{"version", "now"}, 2, "", "version 不接受位置参数\n"},
      {{"doctor", "now"}, 2, "", "doctor 不接受位置参数\n"},
      {{"login", "now"}, 2, "", "login 不接受位置参数\n"},
      {{"pull", "now"}, 2, "", "pull 不接受位置参数\n"},
      {{"watch", "now"}, 2, "", "watch 不接受位置参数\n"},
      {{"doctor", "--timeout", "0"}, 2, "", "timeout 必须大于 0\n"},
      {{"doctor", "--timeout=-1s"}, 2, "", "timeout 必须大于 0\n"},
      {{"login", "--timeout", "16m"}, 2, "", "timeout 必须大于 0 且不超过 15 分钟\n"},
      {{"watch", "--enable-notifications"}, 2, "", "原生通知 enable/disable 只能在 --foreground 中二选一\n"},
      {{"doctor", "--json"}, 0,
       R"({"ok":true,"cli_version":"dev","server_url":")" + fake_.origin() + R"(","server":)" + health + "}\n", ""},
      {{"doctor"}, 0, "Voraveva Server 可用：" + fake_.origin() + "（fake）\n", ""},
      {{"pull", "--json"}, 1,
       R"({"schema_version":"morvane.pull-result/v1","status":"authentication_required","next_action":"begin_login"})" "\n",
       ""},
      {{"pull"}, 1, "", "pull 未完成：authentication_required；下一步：begin_login（运行 artifact login）\n"},
      // This program configures the daemon and no service manager: a plain watch fails safely.
      {{"watch"}, 1, "",
       "未配置操作系统后台服务管理器；请安装服务，或使用 --foreground 临时运行。\n"
       "watch 已停止：workspace_control_unavailable；下一步：choose_safe_workspace（加上 --foreground，在当前终端里运行 "
       "watch）。\n"},
      {{"watch", "--json"}, 1, WatchLine("workspace_control_unavailable", "choose_safe_workspace"), ""},
      // The daemon serves only an https service, and this one is a plain-http development server:
      // it is refused as such.
      {{"watch", "--foreground", "--json"}, 1, WatchLine("target_unavailable", "choose_artifact"), ""},
      {{"watch", "--foreground"}, 1, "",
       "watch 只连接以 https 域名（默认端口）提供的 Voraveva Server；当前服务地址已被拒绝。\n"
       "watch 已停止：target_unavailable；下一步：choose_artifact（改用以 https 域名提供的 Voraveva Server）。\n"},
  };
  for (const Row& row : rows) {
    Outcome outcome = Artifact(row.args);
    std::string name = row.args.empty() ? "(none)" : row.args.front() + (row.args.size() > 1 ? " " + row.args[1] : "");
    EXPECT_EQ(outcome.code, row.code) << name;
    EXPECT_EQ(outcome.out, row.out) << name;
    EXPECT_EQ(outcome.err, row.err) << name;
  }
}

TEST_F(ArtifactAtATerminal, DoctorTellsAnUnreachableServiceFromAContractMismatch) {
  const std::string mismatched =
      R"({"status":"ok","service":"Davudozo-Vedizu","version":"fake","contract_version":"v1alpha1"})";
  fake_.InjectFault("GET", "/healthz", fakeservice::Fault::Raw(200, mismatched));
  Outcome mismatch = Artifact({"doctor", "--json"});
  EXPECT_EQ(mismatch.code, 1);
  EXPECT_EQ(mismatch.out, R"({"ok":false,"cli_version":"dev","server_url":")" + fake_.origin() + R"(","server":)" +
                              mismatched + R"(,"error":"server_contract_mismatch"})" "\n");
  EXPECT_EQ(mismatch.err, "诊断详情：unexpected health contract\n");

  // A server that answers is reachable, whatever it answers.
  const std::string head = R"({"ok":false,"cli_version":"dev","server_url":")" + fake_.origin() + R"(","error":")";
  fake_.InjectFault("GET", "/healthz", fakeservice::Fault::Status(500, "internal_error"));
  Outcome failing = Artifact({"doctor", "--json"});
  EXPECT_EQ(failing.code, 1);
  EXPECT_EQ(failing.out, head + R"(server_unavailable"})" "\n");
  EXPECT_EQ(failing.err, "诊断详情：health endpoint returned HTTP 500\n");
  fake_.InjectFault("GET", "/healthz", fakeservice::Fault::Raw(200, "<html></html>", "text/html"));
  Outcome unreadable = Artifact({"doctor", "--json"});
  EXPECT_EQ(unreadable.code, 1);
  EXPECT_EQ(unreadable.out, head + R"(server_contract_mismatch"})" "\n");
  EXPECT_EQ(unreadable.err.rfind("诊断详情：decode health response: ", 0), 0u) << unreadable.err;

  fake_.Stop();
  Outcome unreachable = Artifact({"doctor", "--json", "--timeout", "2s"});
  EXPECT_EQ(unreachable.code, 1);
  EXPECT_EQ(unreachable.out, R"({"ok":false,"cli_version":"dev","server_url":")" + fake_.origin() +
                                 R"(","error":"server_unreachable"})" "\n");
  EXPECT_EQ(unreachable.err.rfind("诊断详情：request health endpoint: ", 0), 0u) << unreachable.err;

  Outcome text = Artifact({"doctor"});
  EXPECT_EQ(text.code, 1);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err.rfind("Voraveva Server 检查失败：server_unreachable\n诊断详情：", 0), 0u) << text.err;
}

TEST_F(ArtifactAtATerminal, AFirstSessionLogsInPullsAndWatches) {
  fakeservice::Installation login = LogIn();

  // The installation is where every other part of the program finds it.
  auto backend = credentialstore::OpenSystemBackend({local_ + "/Morvane", 1500ms, false});
  ASSERT_TRUE(backend.ok());
  auto store = credentialstore::ForLocalProfile(credentialstore::LocalProfile::kDudorazed, backend->backend);
  ASSERT_TRUE(store.ok());
  auto stored = credentialstore::LoadInstallationForCurrentDevice(base::Context::Background(), **store);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->credential, login.credential);
  EXPECT_EQ(stored->installation_id.String(), login.installation_id);

  const std::string workspace = home_.Join("site");
  support::MakeDir(workspace);
  // An artifact whose first change set never came has nothing to pull: said, and over.
  auto client = ClientOf(login);
  ASSERT_TRUE(client.ok());
  auto empty = client->CreateArtifact(base::Context::Background(), "Not yet");
  ASSERT_TRUE(empty.ok());
  Outcome nothing = Artifact({"pull", "--workspace", workspace, "--artifact", empty->public_slug});
  EXPECT_EQ(nothing.code, 0) << nothing.err;
  EXPECT_EQ(nothing.out, "产出物 " + empty->public_slug + " 还没有任何修订版，没有需要拉取的内容。\n");
  // Nothing is left in or beside the folder: the first pull below goes into it as into any.
  EXPECT_EQ(support::List(workspace), std::vector<std::string>{});

  const std::vector<SourceFile> site = {{"index.html", "<h1>hello</h1>", "text/html"},
                                        {"js/app.js", "console.log(1);", "text/javascript"}};
  const std::string slug = Publish(login, site);
  Outcome pulled = Artifact({"pull", "--workspace", workspace, "--artifact", slug, "--json"});
  EXPECT_EQ(pulled.code, 0) << pulled.out << pulled.err;
  EXPECT_EQ(pulled.out, R"({"schema_version":"morvane.pull-result/v1","status":"pulled","artifact_slug":")" + slug +
                            R"(","revision":1,"manifest_hash":")" + manifest_hash_ +
                            R"(","file_count":2,"total_bytes":29,"backup":"","next_action":"done"})" "\n");
  EXPECT_EQ(pulled.err, "");
  for (const SourceFile& f : site) EXPECT_EQ(support::ReadFile(workspace + "/" + f.path), f.content);
  // The service labelled the types otherwise than this program's table: the untouched folder is
  // no local change, and pulls again without --force.
  Outcome again = Artifact({"pull", "--workspace", workspace});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "产出物 " + slug + " 已安全拉取到修订版 1。\n");

  // The foreground daemon speaks to the same server as the other commands, and a daemon serves
  // only an https service: against this plain-http development server it does not start.
  Outcome watched = Artifact({"watch", "--foreground", "--json", "--workspace", workspace});
  EXPECT_EQ(watched.code, 1);
  EXPECT_EQ(watched.out, WatchLine("target_unavailable", "choose_artifact"));
  EXPECT_EQ(watched.err, "");
}

TEST_F(ArtifactAtATerminal, PullProgressIsDrawnOnlyAtATerminal) {
  fakeservice::Installation login = LogIn();
  const std::string slug = Publish(login, {{"index.html", "<p>x</p>", "text/html"}});
  const std::string done = "产出物 " + slug + " 已安全拉取到修订版 1。";
  for (const char* folder : {"piped", "terminal", "json"}) support::MakeDir(home_.Join(folder));

  Outcome piped = Artifact({"pull", "--workspace", home_.Join("piped"), "--artifact", slug});
  EXPECT_EQ(piped.code, 0);
  EXPECT_EQ(piped.out, done + "\n");
  EXPECT_EQ(piped.err, "");

  const std::string command = BuildPath("artifact") + " pull --artifact " + slug + " --workspace " + home_.path() + "/";
  Outcome terminal = AtATerminal(command + "terminal");
  EXPECT_EQ(terminal.code, 0);
  // The line counts the revision's files and bytes as they arrive, then makes way for the result.
  EXPECT_EQ(terminal.out, "\r正在安全拉取产出物…\x1b[K"
                          "\r正在安全拉取产出物… 0/1 个文件，0/8 B\x1b[K"
                          "\r正在安全拉取产出物… 1/1 个文件，8/8 B\x1b[K"
                          "\r\x1b[K" + done + "\r\n");

  Outcome json = AtATerminal(command + "json --json");
  EXPECT_EQ(json.out.find("正在安全拉取"), std::string::npos) << json.out;
}

// A pull replaces the folder it pulls into. Run from inside that folder, it says after its result
// that the shell must enter the folder again (and, with --json, says so in a field); run from
// elsewhere it says nothing of it. A folder that does not exist is named as the cause.
TEST_F(ArtifactAtATerminal, APullRunInTheFolderItReplacesSaysToEnterItAgain) {
  fakeservice::Installation login = LogIn();
  const std::string slug = Publish(login, {{"index.html", "<p>x</p>", "text/html"}});
  const std::string site = home_.Join("site");
  support::MakeDir(site);
  const std::string done = "产出物 " + slug + " 已安全拉取到修订版 1。\n";
  const std::string reenter = "当前目录已被替换，请重新进入（cd .）。\n";

  Outcome first = Artifact({"pull", "--artifact", slug}, site);
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, done + reenter);
  EXPECT_EQ(first.err, "");

  ASSERT_TRUE(platform::Remove(site + "/index.html").ok());
  support::WriteFile(site + "/index.html", "<p>mine</p>");
  Outcome forced = Artifact({"pull", "--force", "--json"}, site);
  EXPECT_EQ(forced.code, 0) << forced.err;
  nlohmann::json answer = nlohmann::json::parse(forced.out, nullptr, false);
  EXPECT_EQ(answer["status"], "pulled");
  EXPECT_EQ(answer["working_directory_replaced"], true);
  EXPECT_EQ(answer["next_action"], "done");
  EXPECT_EQ(forced.err, "");

  Outcome elsewhere = Artifact({"pull", "--workspace", site});
  EXPECT_EQ(elsewhere.code, 0) << elsewhere.err;
  EXPECT_EQ(elsewhere.out, done);
  EXPECT_EQ(support::ReadFile(site + "/index.html"), "<p>x</p>");

  Outcome missing = Artifact({"pull", "--workspace=~/work/site", "--artifact", slug});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err,
            "pull 未完成：workspace_control_unavailable；下一步：choose_safe_workspace（用 --workspace "
            "写出文件夹的完整路径再运行）\n"
            "诊断详情：文件夹不存在：~/work/site（写在 = 之后的 ~ 不会被 shell 展开）\n");
}

// A folder named for a pull that does not exist yet, in one that does, is made and pulled into
// as an empty one is; a service that gives the pull no answer is named as doctor names it, with
// the next step beside the action word.
TEST_F(ArtifactAtATerminal, APullMakesANewFolderAndNamesWhyTheServiceGaveNoAnswer) {
  fakeservice::Installation login = LogIn();
  const std::string slug = Publish(login, {{"index.html", "<p>x</p>", "text/html"}});
  const std::string fresh = home_.Join("work/fresh");
  support::MakeDir(home_.Join("work"));
  Outcome made = Artifact({"pull", "--workspace", fresh, "--artifact", slug});
  EXPECT_EQ(made.code, 0) << made.err;
  EXPECT_EQ(made.out, "产出物 " + slug + " 已安全拉取到修订版 1。\n");
  EXPECT_EQ(made.err, "");
  EXPECT_EQ(support::ReadFile(fresh + "/index.html"), "<p>x</p>");

  const std::string retry = "pull 未完成：server_unavailable；下一步：retry_recovery（再次运行同一条命令）\n";
  // The pull's own requests answer 500 while the health check passes: the request that failed is
  // named. Then the whole service answers 500, its health check too, which is named first.
  fakeservice::Fault failing = fakeservice::Fault::Status(500, "internal_error");
  failing.times = 1000;
  for (const char* method : {"GET", "POST"}) {
    for (std::string path = "/api/artifacts/*"; path.size() < 40; path += "/*") fake_.InjectFault(method, path, failing);
  }
  Outcome refused = Artifact({"pull", "--workspace", fresh});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  // The folder's first request: its workspace's registration.
  const std::string named = retry + "诊断详情：GET /api/artifacts/" + slug + "/workspaces/";
  EXPECT_EQ(refused.err.rfind(named, 0), 0u) << refused.err;
  EXPECT_TRUE(refused.err.ends_with(" returned HTTP 500（" + fake_.origin() + "）\n")) << refused.err;
  fake_.InjectFault("GET", "/healthz", failing);
  Outcome answered = Artifact({"pull", "--workspace", fresh});
  EXPECT_EQ(answered.code, 1);
  EXPECT_EQ(answered.out, "");
  EXPECT_EQ(answered.err, retry + "诊断详情：health endpoint returned HTTP 500（" + fake_.origin() + "）\n");

  fake_.Stop();
  Outcome unanswered = Artifact({"pull", "--workspace", fresh});
  EXPECT_EQ(unanswered.code, 1);
  EXPECT_EQ(unanswered.out, "");
  EXPECT_EQ(unanswered.err.rfind(retry + "诊断详情：request health endpoint: HTTP transport failed: ", 0), 0u)
      << unanswered.err;
  EXPECT_TRUE(unanswered.err.ends_with("（" + fake_.origin() + "）\n")) << unanswered.err;
}

// Ctrl-C while a pull downloads stops it, said as a stop and not as a failure of the service; the
// same command run again finishes it.
TEST_F(ArtifactAtATerminal, AnInterruptedPullIsSaidToBeStoppedAndTheNextRunFinishesIt) {
  fakeservice::Installation login = LogIn();
  const std::string slug = Publish(login, {{"index.html", "<p>x</p>", "text/html"}});
  const std::string workspace = home_.Join("site");
  support::MakeDir(workspace);
  // The file's download is held until the fake stops, so the pull is still running at the ^C.
  fake_.InjectFault("GET", "/api/artifacts/" + slug + "/pulls/*/blobs/*", fakeservice::Fault::Delay(600s));
  const std::string pull = BuildPath("artifact") + " pull --artifact " + slug + " --workspace " + workspace;
  {
    auto child = StartAtATerminal("exec " + pull);
    ASSERT_TRUE(child.ok());
    std::jthread guard = KillAfter(*child, 120s);
    const std::string started = "0/1 个文件，0/8 B\x1b[K";
    ASSERT_TRUE(ReadUntil(child->stdout_pipe(), started).ends_with(started));
    // The held download is this run's, never the next one's.
    ASSERT_TRUE(support::WaitUntil(
        [&] {
          for (const fakeservice::LoggedRequest& r : fake_.Requests()) {
            if (r.method == "GET" && r.path.find("/blobs/") != std::string::npos) return true;
          }
          return false;
        },
        "the download under way"));
    ASSERT_TRUE(child->stdin_pipe().WriteAll("\x03").ok());
    EXPECT_EQ(ReadRest(child->stdout_pipe()), "^C\r\x1b[Kpull 已停止；再次运行同一条 artifact pull 命令即可完成。\r\n");
    auto status = child->Wait();
    EXPECT_TRUE(status.ok() && status->code == 1);
  }
  Outcome again = AtATerminal(pull);
  EXPECT_EQ(again.code, 0) << again.out;
  EXPECT_TRUE(again.out.ends_with("产出物 " + slug + " 已安全拉取到修订版 1。\r\n")) << again.out;
  EXPECT_EQ(support::ReadFile(workspace + "/index.html"), "<p>x</p>");
}

// The questions are asked only at a terminal: through a pipe nothing is asked and both answers
// are no, whatever is typed.
TEST_F(ArtifactAtATerminal, PromptsAnsweredAsAPersonTypesThem) {
  const std::string driver = BuildPath("tests/cli/cli_prompt_driver");
  const std::string unanswered = "正在监听产出物 ，当前修订版 0。";
  struct Row {
    const char* name;
    std::string typed;
    std::string event;  // at the terminal
  };
  const Row rows[] = {
      {"accepted", "y\n/work/site\n  YES \n", "正在监听产出物 /work/site，当前修订版 1。"},
      {"relative root refused at once", "\nwork/site\n", unanswered},
      {"closed input", "", unanswered},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome piped = RunProgram(driver, {"cli_prompt_driver"}, row.typed);
    EXPECT_EQ(piped.code, 0);
    EXPECT_EQ(piped.out, unanswered + "\n");
    EXPECT_EQ(piped.err, "");

    Outcome terminal = AtATerminal(driver, row.typed);
    EXPECT_EQ(terminal.code, 0);
    EXPECT_NE(terminal.out.find("启用 Morvane 原生桌面通知？[y/N] "), std::string::npos) << terminal.out;
    EXPECT_NE(terminal.out.find(row.event + "\r\n"), std::string::npos) << terminal.out;
  }
  Outcome terminal = AtATerminal(driver, "y\n/work/site\n  YES \n");
  EXPECT_NE(terminal.out.find("规范化目录：/work/site\r\n确认绑定？[y/N] "), std::string::npos) << terminal.out;
}

// `artifact mcp` started by a person at a terminal says what it waits for and how to end it, and
// ends at the end of input; an interrupt is said in the program's own words. Started by a host
// (its input a pipe) it says nothing.
TEST_F(ArtifactAtATerminal, TheMCPServerAtATerminalSaysWhatItWaitsFor) {
  const std::string waiting =
      "artifact mcp 正在等待 MCP 宿主（DudoRazed 或 Codex）经标准输入输出连接；按 Ctrl-D 结束。\r\n";
  Outcome ended = AtATerminal(BuildPath("artifact") + " mcp --host codex", "\x04");
  EXPECT_EQ(ended.code, 0);
  EXPECT_EQ(ended.out, waiting);

  auto child = StartAtATerminal("exec " + BuildPath("artifact") + " mcp");
  ASSERT_TRUE(child.ok());
  std::jthread guard = KillAfter(*child, 120s);
  ASSERT_EQ(ReadUntil(child->stdout_pipe(), waiting), waiting);
  ASSERT_TRUE(child->stdin_pipe().WriteAll("\x03").ok());
  EXPECT_EQ(ReadRest(child->stdout_pipe()), "^Cartifact mcp 已停止：收到中断或终止请求\r\n");
  auto status = child->Wait();
  EXPECT_TRUE(status.ok() && status->code == 1);

  Outcome piped = RunProgram(BuildPath("artifact"), {"artifact", "mcp"});
  EXPECT_EQ(piped.code, 0);
  EXPECT_EQ(piped.out, "");
  EXPECT_EQ(piped.err, "");
}

// Started by `artifact` with no terminal, the notifier answers a failure with its one line; a
// person who runs it by hand at a terminal is also told what it is.
TEST_F(ArtifactAtATerminal, TheNotifierSaysAtATerminalThatArtifactStartsIt) {
  const std::string notifier = BuildPath("MorvaneNotifier");
  const std::string failure = "Morvane notifier unavailable\n";
  for (const char* argument : {"--help", "--bogus"}) {
    SCOPED_TRACE(argument);
    Outcome piped = RunProgram(notifier, {"MorvaneNotifier", argument});
    EXPECT_EQ(piped.code, 1);
    EXPECT_EQ(piped.out, "");
    EXPECT_EQ(piped.err, failure);

    Outcome terminal = AtATerminal(notifier + " " + argument);
    EXPECT_EQ(terminal.code, 1);
    EXPECT_EQ(terminal.out,
              "Morvane notifier unavailable\r\nMorvaneNotifier 由 artifact 启动，用来显示通知或更改通知设置，"
              "无需手动运行。\r\n");
  }
}

}  // namespace
}  // namespace cli
