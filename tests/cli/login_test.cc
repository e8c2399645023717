// `login` against the fake service, with the time of the polls injected: the device flow from the
// address on screen to the stored installation, and each way the command gives up.
#include <gtest/gtest.h>

#include <numeric>

#include "apiclient/fixture.h"
#include "apiclient/errors.h"
#include "cli/cli.h"
#include "credentialstore/errors.h"
#include "credentialstore/failing_store.h"
#include "credentialstore/system_backend.h"
#include "fakeservice/fake_service.h"
#include "harness.h"

namespace cli {
namespace {

using namespace std::chrono_literals;
using testing::RunCommand;

// What a person is told of a keyring that stays locked: where to unlock it.
const std::string kLockedCause =
    "本用户的登录保存在桌面的 Secret Service 中，但它的“登录”密钥环已锁定，本会话无法解锁：请在桌面的“密码和密钥”设置中"
    "解锁“登录”密钥环；没有桌面时，运行 gnome-keyring-daemon --replace --unlock，输入登录密码后按 Ctrl-D。然后重试。";

// The command's clock and the fake service both start at this instant, so an expiry set by the one
// can be compared with the time read by the other.
const std::chrono::system_clock::time_point kStart{std::chrono::sys_days{std::chrono::year{2030} / 1 / 1}};

// Time that moves only through the command's waits.
class WaitClock final : public base::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return now; }
  // Neither waits nor moves `now`: in these tests time passes in the `config_.wait` hook alone.
  bool Sleep(const base::Context&, std::chrono::nanoseconds) const override { return false; }
  // Public and writable, because the fixture's wait hook moves it forward and the table test sets
  // it back to the start for each row.
  std::chrono::system_clock::time_point now = kStart;
};

// Runs `login` against a fake service on the loopback without any real waiting. Each wait of the
// command lands in the `config_.wait` hook, which records the span, moves both clocks by it and
// then calls the test's `on_wait_`; that is where a test approves, denies or interrupts the login.
// The address the command wanted to open is kept in `url_`, from which the public id for the
// approval is cut.
class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running; the lines below need the origin of a
    // started service.
    ASSERT_TRUE(fake_.Start());
    fake_.SetTime(kStart);
    config_ = testing::TestConfig();
    // TestConfig allows `--server`; here it is off unless a row asks for it, and the address comes
    // from the configuration.
    config_.allow_server_override = false;
    config_.server_url = fake_.origin();
    // Takes the place of TestConfig's transport that reaches nobody.
    config_.http_client = apiclient::HTTPClient{apiclient::testing::LoopbackTransport(), 10s};
    // RunCommand takes the configuration by value, but each copy points to this one clock, so the
    // hook below moves the time that the running command reads.
    config_.clock = &clock_;
    config_.open_url = [this](const base::Context&, const std::string& url) {
      url_ = url;
      return open_url_result_;
    };
    // The span is recorded before `on_wait_` runs, so the number passed on starts at 1 and an
    // interrupted wait still counts in Waited(). The fake service advances in whole seconds: a
    // wait of 1500ms would move it by 1s and the command's clock by 1.5s, so the two stay in step
    // for whole-second spans only.
    config_.wait = [this](const base::Context&, std::chrono::nanoseconds span) -> base::Status {
      waits_.push_back(span);
      clock_.now += span;
      fake_.Advance(std::chrono::duration_cast<std::chrono::seconds>(span));
      // Called once the time has passed, so what it does at the service is in place before the
      // next poll. A status that is not Ok makes the wait itself fail, as an interrupt would.
      return on_wait_ ? on_wait_(static_cast<int>(waits_.size())) : base::Ok();
    };
  }

  // The text after the last slash of the opened address: ".../activate/abc" gives "abc". It is of
  // use only once the command has called `open_url`; before that `url_` is empty and so is the
  // answer.
  std::string PublicID() const { return url_.substr(url_.rfind('/') + 1); }
  int Count(const std::string& path) const {
    int n = 0;
    // The comparison adds 1 for an equal path and 0 otherwise; the method of the request plays no
    // part.
    for (const auto& r : fake_.Requests()) n += r.path == path;
    return n;
  }
  std::chrono::nanoseconds Waited() const { return std::accumulate(waits_.begin(), waits_.end(), 0ns); }

  fakeservice::FakeService fake_;
  WaitClock clock_;
  Config config_;
  std::string url_;
  base::Status open_url_result_ = base::Ok();
  std::vector<std::chrono::nanoseconds> waits_;
  // When empty, each wait simply succeeds.
  std::function<base::Status(int wait)> on_wait_;
};

TEST_F(LoginTest, TheFirstPollComesOneIntervalAfterTheWaitingLineAndTheLoginIsStored) {
  // A name of nothing but blanks has to give way to the default one, which the check of the
  // request body at the end expects.
  config_.device_name = "  \t ";
  // The command works on a copy of the configuration, but the store is shared, so what the login
  // saved can be read through this pointer.
  auto store = config_.credential_store;
  fakeservice::Installation approved;
  on_wait_ = [&](int wait) {
    EXPECT_EQ(Count("/api/device/token"), 0) << "no poll before the first interval";
    // Approved during the first wait, so the very first poll finds the approval and the list of
    // waits holds a single 5s.
    if (wait == 1) approved = fake_.ApproveDevice(PublicID());
    return base::Ok();
  };
  auto outcome = RunCommand({"login"}, config_);
  EXPECT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "请在浏览器中完成 Morvane 登录与授权：\n" + url_ +
                             "\n正在等待浏览器确认...\nMorvane 登录完成。\n");
  EXPECT_EQ(outcome.err, "");
  // PublicID() is cut from `url_` itself, so what this pins down is the origin and the path before
  // the id.
  EXPECT_EQ(url_, fake_.origin() + "/activate/" + PublicID());
  EXPECT_EQ(waits_, std::vector<std::chrono::nanoseconds>{5s});

  auto stored = credentialstore::LoadInstallationForCurrentDevice(base::Context::Background(), *store);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->installation_id.String(), approved.installation_id);
  EXPECT_EQ(stored->user_id.String(), approved.user_id);
  EXPECT_EQ(stored->credential, approved.credential);
  for (const auto& request : fake_.Requests()) {
    if (request.path != "/api/device/authorizations") continue;
    EXPECT_NE(request.body.find(R"("device_name":"DudoRazed on Windows","agent_type":"generic")"), std::string::npos)
        << request.body;
  }
}

TEST_F(LoginTest, AnUnopenedBrowserAndALostPollDoNotEndTheLogin) {
  open_url_result_ = base::Error::New("no browser");
  // The poll's answer breaks off in the middle of its body, so the command learns nothing from it
  // and has to ask again.
  fake_.InjectFault("POST", "/api/device/token", fakeservice::Fault::Of(fakeservice::Fault::Kind::kCutBody));
  on_wait_ = [&](int wait) {
    // Wait 1 is followed by the poll whose answer is lost, wait 2 brings the approval and the
    // second poll completes the login: two polls in all.
    if (wait == 2) fake_.ApproveDevice(PublicID());
    return base::Ok();
  };
  auto outcome = RunCommand({"login"}, config_);
  EXPECT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "请在浏览器中完成 Morvane 登录与授权：\n" + url_ +
                             "\n浏览器未能自动打开，请使用上面的地址继续。\n正在等待浏览器确认...\nMorvane 登录完成。\n");
  EXPECT_EQ(Count("/api/device/token"), 2);
}

TEST_F(LoginTest, GivingUpLeavesTheEarlierLoginAndCancelsOnlyWhatTheCommandAbandoned) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::function<base::Status(int)> on_wait;
    std::string err;
    bool cancelled;
    std::chrono::nanoseconds waited;  // 0: not checked
  };
  // `waited` shows which limit ended the login. With 15m allowed, the authorization still ends it
  // after 10 minutes; with 1m the time-out does. The interrupt fails the second wait, which was
  // already recorded, so 5s + 5s = 10s. A denial or a refusal is met by the first poll, after 5s,
  // and no cancel request is expected then.
  const Row rows[] = {
      {"the authorization expires before the time-out", {"login", "--timeout", "15m"}, nullptr,
       "登录已超时，请重新开始\n", true, 10min},
      {"the time-out comes first", {"login", "--timeout=1m"}, nullptr, "登录已超时，请重新开始\n", true, 1min},
      {"an interrupt during a wait", {"login"},
       [](int wait) { return wait == 2 ? base::Status(base::Error(base::kCanceled)) : base::Ok(); },
       "登录已取消或超时\n", true, 10s},
      {"a denial", {"login"},
       [this](int) {
         fake_.DenyDevice(PublicID());
         return base::Ok();
       },
       "浏览器已拒绝本次登录\n", false, 5s},
      {"a refusal the table does not name", {"login"},
       [this](int) {
         // A plain 500 ends the login at the first poll, unlike the cut body in the test above,
         // after which the command polls again.
         fake_.InjectFault("POST", "/api/device/token", fakeservice::Fault::Status(500, "internal"));
         return base::Ok();
       },
       "Morvane 登录暂时不可用\n", false, 5s},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The cancel requests are counted for each row, so those of the row before must be gone.
    fake_.ClearRequests();
    fake_.ClearFaults();
    // Also restarts the numbering passed to `on_wait_`, on which the interrupt at wait 2 depends.
    waits_.clear();
    // Both clocks go back together; resetting one alone would leave the service's expiry and the
    // command's time apart.
    clock_.now = kStart;
    fake_.SetTime(kStart);
    config_.credential_store = testing::MemoryStore();
    auto earlier = fake_.AddInstallation();
    auto device = config_.credential_store->DeviceID(base::Context::Background());
    ASSERT_TRUE(device.ok());
    // The earlier login is known to the service and is stored under this store's own device id, so
    // it stands for a real login of this device that a failed attempt must not touch.
    credentialstore::Installation before{*device, *uuid::Parse(earlier.installation_id), *uuid::Parse(earlier.user_id),
                                         earlier.credential};
    ASSERT_TRUE(config_.credential_store->SaveInstallation(base::Context::Background(), before).ok());
    // A row's nullptr becomes an empty function, so its waits all succeed and time alone ends the
    // login.
    on_wait_ = row.on_wait;

    auto outcome = RunCommand(row.args, config_);
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.err, row.err);
    EXPECT_EQ(Count("/api/device/cancel"), row.cancelled ? 1 : 0);
    EXPECT_EQ(Waited(), row.waited);
    // Compares the whole record, so a change to the ids or to the credential would show.
    EXPECT_EQ(config_.credential_store->LoadInstallation(base::Context::Background()).value(), before);
  }
}

// A login that cannot begin says why, as doctor says it, and where: the service's refusal, or,
// when nothing answered, what the health check met at that address.
TEST_F(LoginTest, ALoginThatCannotBeginSaysWhyAndWhere) {
  fake_.InjectFault("POST", "/api/device/authorizations", fakeservice::Fault::Status(500, "internal_error"));
  auto refused = RunCommand({"login"}, config_);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "无法开始 Morvane 登录\n诊断详情：Voraveva API returned HTTP 500 (internal_error)（" +
                             fake_.origin() + "）\n");

  // The configuration still names the same address, but nothing listens there any more.
  fake_.Stop();
  auto unreachable = RunCommand({"login"}, config_);
  EXPECT_EQ(unreachable.code, 1);
  EXPECT_EQ(unreachable.out, "");
  const std::string head = "无法开始 Morvane 登录\n诊断详情：request health endpoint: HTTP transport failed: ";
  // Searching backwards from position 0 can match only at the very start, so this asks whether the
  // text begins with `head`. Only the beginning and the end are compared, because the transport's
  // own reason stands between them.
  EXPECT_EQ(unreachable.err.rfind(head, 0), 0u) << unreachable.err;
  EXPECT_TRUE(unreachable.err.ends_with("（" + fake_.origin() + "）\n")) << unreachable.err;
  // Neither run got as far as waiting for the browser.
  EXPECT_TRUE(waits_.empty());
}

// Once the login is saved, a person who would look for it in the desktop's keyring is told where
// it is: in the owner-only files while a Secret Service answers, and why when this login is the
// one the Secret Service could not keep. Anywhere else, nothing more is said.
TEST_F(LoginTest, ALoginKeptInTheFilesWhileASecretServiceAnswersSaysWhere) {
  using credentialstore::BackendKind;
  // Only text for the message: the login itself goes to a store in memory.
  const std::string dir = "/home/ada/.local/state/Morvane/credentials";
  struct Row {
    const char* name;
    credentialstore::Placement placement;
    std::string said;
  };
  // The placement alone decides the extra sentence. Files with `true` in third place bring one,
  // and an error in fourth place selects the wording for a login that could not be kept; files
  // with `false`, or the Secret Service itself, add nothing.
  const Row rows[] = {
      {"the Secret Service could not keep this login",
       {BackendKind::kFiles, dir, true, base::Error::New("secret service write: no collection"), std::nullopt},
       "桌面的 Secret Service 未能保存登录（多半是没有已解锁的密钥环），登录已改存在仅本人可读的文件中：" + dir +
           "；此后本用户的每个程序都从这里读取登录。\n"},
      {"the files chosen before", {BackendKind::kFiles, dir, true, std::nullopt, std::nullopt},
       "登录保存在仅本人可读的文件中：" + dir + "（本用户的凭据已选定存放在这里，不放入桌面的 Secret Service）。\n"},
      {"no Secret Service here", {BackendKind::kFiles, dir, false, std::nullopt, std::nullopt}, ""},
      {"the Secret Service", {BackendKind::kSecretService, dir, true, std::nullopt, std::nullopt}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    config_.credential_store = testing::MemoryStore();
    // Holding `row` by reference works because `rows` outlives each run and the hook is set anew
    // for every row.
    config_.credential_placement = [&row] { return row.placement; };
    // The approval below waits for wait number 1, which is the size of this list; left uncleared,
    // the second row would start at 2 and never be approved.
    waits_.clear();
    on_wait_ = [&](int wait) {
      if (wait == 1) fake_.ApproveDevice(PublicID());
      return base::Ok();
    };
    auto outcome = RunCommand({"login"}, config_);
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "请在浏览器中完成 Morvane 登录与授权：\n" + url_ + "\n正在等待浏览器确认...\nMorvane 登录完成。\n" +
                               row.said);
  }
}

TEST_F(LoginTest, TimeOutsAboveFifteenMinutesOrNotPositiveAreRefusedBeforeAnyRequest) {
  // Ends an accepted login at its first wait. Reaching that wait is the proof that exactly 15m,
  // the upper limit, is allowed.
  on_wait_ = [](int) { return base::Status(base::Error(base::kCanceled)); };
  EXPECT_EQ(RunCommand({"login", "--timeout", "15m"}, config_).err, "登录已取消或超时\n");
  // The accepted run did talk to the service; its requests must not count in the final check.
  fake_.ClearRequests();
  for (const char* timeout : {"15m1s", "0", "-1s", "0s"}) {
    auto outcome = RunCommand({"login", "--timeout", timeout}, config_);
    // A wrong argument exits with 2, while a login that fails exits with 1.
    EXPECT_EQ(outcome.code, 2) << timeout;
    EXPECT_EQ(outcome.err, "timeout 必须大于 0 且不超过 15 分钟\n") << timeout;
  }
  EXPECT_TRUE(fake_.Requests().empty());
}

using credentialstore::testing::FailingStore;

TEST_F(LoginTest, AnUnusableCredentialStoreOrServerAddressStopsBeforeTheService) {
  struct Row {
    const char* name;
    std::shared_ptr<credentialstore::Store> store;
    std::vector<std::string> args;
    bool allow_override;
    std::string err;
  };
  const Row rows[] = {
      {"no store on this system", std::make_shared<FailingStore>(credentialstore::kErrUnsupported), {"login"}, false,
       "当前平台没有可用的系统安全凭据存储\n"},
      {"store failing", std::make_shared<FailingStore>(base::Error::New("locked")), {"login"}, false,
       "无法初始化本机安全凭据存储\n"},
      // The store this user's login is in, out of this session's reach: what to do is said.
      {"Secret Service out of reach",
       std::make_shared<FailingStore>(
           base::Error::Join(credentialstore::kErrStoreUnavailable, base::Error(credentialstore::kErrStoreUnreachable))),
       {"login"}, false,
       "无法初始化本机安全凭据存储\n诊断详情：本用户的登录保存在桌面的 Secret Service 中，但本进程连不到它：没有会话总线，"
       "或总线上没有 Secret Service。请在桌面会话中运行，或设置 DBUS_SESSION_BUS_ADDRESS 指向本用户的会话总线。\n"},
      {"keyring locked",
       std::make_shared<FailingStore>(
           base::Error::Join(credentialstore::kErrStoreUnavailable, base::Error(credentialstore::kErrStoreLocked))),
       {"login"}, false,
       "无法初始化本机安全凭据存储\n诊断详情：" + kLockedCause + "\n"},
      // A record another account left in the credential folder: the file and why.
      {"a record not the user's own",
       std::make_shared<FailingStore>(base::Error::Tagged(
           credentialstore::kErrInvalid, "invalid credential record: /state/credentials/0a1b is owned by user 0 (root)")),
       {"login"}, false,
       "无法初始化本机安全凭据存储\n诊断详情：invalid credential record: /state/credentials/0a1b is owned by user 0 "
       "(root)\n"},
      {"not a server address", testing::MemoryStore(), {"login", "--server", "ftp://files"}, true,
       "Voraveva Server 地址无效\n"},
      {"plain http to a remote host", testing::MemoryStore(), {"login", "--server", "http://morvane.example.com"}, true,
       "Voraveva Server 地址无效\n"},
  };
  for (const Row& row : rows) {
    config_.credential_store = row.store;
    config_.allow_server_override = row.allow_override;
    auto outcome = RunCommand(row.args, config_);
    EXPECT_EQ(outcome.code, 1) << row.name;
    EXPECT_EQ(outcome.out, "") << row.name;
    EXPECT_EQ(outcome.err, row.err) << row.name;
  }
  // Nothing is cleared between the rows, so this one check covers them all.
  EXPECT_TRUE(fake_.Requests().empty());

  // Stopped by the person while the store was being reached (a session bus that does not answer):
  // given up as any wait of the login is.
  config_.credential_store = std::make_shared<FailingStore>(base::Error(base::kCanceled));
  // Cancelled before the run starts, with a store that answers `kCanceled` too: the command must
  // report an interrupted login and not a store it could not initialize.
  base::Context interrupted = base::Context::Background().WithCancel();
  interrupted.Cancel();
  auto stopped = RunCommand({"login"}, config_, interrupted);
  EXPECT_EQ(stopped.code, 1);
  EXPECT_EQ(stopped.err, "登录已取消或超时\n");
}

// A store that keeps the device id but refuses the installation with `error`.
class RefusingStore final : public credentialstore::Store {
 public:
  explicit RefusingStore(base::Error error) : error_(std::move(error)) {}
  base::Status DeleteInstallation(const base::Context& ctx) override { return kept_->DeleteInstallation(ctx); }
  base::Result<uuid::UUID> DeviceID(const base::Context& ctx) override { return kept_->DeviceID(ctx); }
  base::Result<credentialstore::Installation> LoadInstallation(const base::Context& ctx) override {
    return kept_->LoadInstallation(ctx);
  }
  // Nothing reaches `kept_`; each attempt to save gets the same error.
  base::Status SaveInstallation(const base::Context&, const credentialstore::Installation&) override { return error_; }

 private:
  // Answers the device id, so the login begins normally and meets the refusal only after the
  // approval, when it saves.
  std::shared_ptr<credentialstore::Store> kept_ = testing::MemoryStore();
  base::Error error_;
};

// An approved login the store cannot keep names the store of this system and, where a person can
// act on it, why: a keyring locked while the login waited for the browser.
TEST_F(LoginTest, AnApprovedLoginTheStoreRefusesNamesTheStoreAndWhy) {
  using credentialstore::BackendKind;
  // Carries the general error, the specific one and the raw text of the failed write together. The
  // expected output holds the advice on unlocking the keyring and not the raw text.
  const base::Error locked =
      base::Error::Join(credentialstore::kErrStoreUnavailable,
                        base::Error::Join(credentialstore::kErrStoreLocked,
                                          base::Error::New("secret service write: Cannot create an item in a locked "
                                                           "collection")));
  struct Row {
    const char* name;
    std::optional<BackendKind> kind;  // where the records are placed; none: the placement is unknown
    base::Error refusal;
    std::string err;
  };
  // The placement's kind chooses how the store is named, and an unknown placement falls back to a
  // general name. Only the locked keyring adds a line of details; "no space" and "denied" do not
  // appear in the output.
  const Row rows[] = {
      {"a keyring locked meanwhile", BackendKind::kSecretService, locked,
       "授权已完成，但未能把登录写入桌面的 Secret Service\n诊断详情：" + kLockedCause + "\n"},
      {"the files", BackendKind::kFiles, base::Error::New("no space"), "授权已完成，但未能把登录写入仅本人可读的凭据文件\n"},
      {"the Credential Manager", BackendKind::kCredentialManager, base::Error::New("denied"),
       "授权已完成，但未能把登录写入Windows Credential Manager\n"},
      {"a store placed nowhere known", std::nullopt, base::Error::New("denied"), "授权已完成，但未能把登录写入本机凭据存储\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    config_.credential_store = std::make_shared<RefusingStore>(row.refusal);
    // The return type is spelled out because the two returns give different types, an error and a
    // Placement, from which none could be deduced.
    config_.credential_placement = [&row]() -> base::Result<credentialstore::Placement> {
      if (!row.kind.has_value()) return base::Error::New("placement unknown");
      return credentialstore::Placement{*row.kind, "/home/ada/.local/state/Morvane/credentials", true, std::nullopt,
                                        std::nullopt};
    };
    // As above, the approval hangs on the first wait being number 1 in each row.
    waits_.clear();
    on_wait_ = [&](int wait) {
      if (wait == 1) fake_.ApproveDevice(PublicID());
      return base::Ok();
    };
    auto outcome = RunCommand({"login"}, config_);
    // The service has approved the login by now, yet the command fails, since the login was not
    // kept.
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.err, row.err);
  }
}

}  // namespace
}  // namespace cli
