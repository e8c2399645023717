// `doctor` in-process against the fake service: besides the service's check, where this user's
// credential records are, when a person would look for them elsewhere.
#include <gtest/gtest.h>

#include <string>

#include "apiclient/fixture.h"
#include "cli/cli.h"
#include "credentialstore/errors.h"
#include "credentialstore/system_backend.h"
#include "fakeservice/fake_service.h"
#include "harness.h"
#include "platform/error.h"
#include "platform/session_bus.h"

namespace cli {
namespace {

using credentialstore::BackendKind;
using testing::RunCommand;

// The records in the owner-only files while a Secret Service answers: said on standard output;
// in a Secret Service this process cannot reach, or whose keyring is locked: said on standard
// error with what to do. The check of the service decides the exit code, and --json carries the
// check alone.
TEST(Doctor, SaysWhereTheCredentialRecordsAreWhenAPersonWouldLookElsewhere) {
  fakeservice::FakeService fake;
  ASSERT_TRUE(fake.Start());
  // The same path goes into each row's placement, but only the first row expects it back in the
  // output.
  const std::string dir = "/home/ada/.local/state/Morvane/credentials";
  // Each row but the JSON one expects this line first on standard output. It is built after
  // Start() because it quotes the fake's origin.
  const std::string available = "Voraveva Server 可用：" + fake.origin() + "（fake）\n";
  // Joins the general sentinel kErrStoreUnavailable, one specific cause and a detail into one
  // error, so the rows below differ only in cause and detail.
  auto store_failure = [](const base::Sentinel& cause, base::Error detail) {
    return base::Error::Join(credentialstore::kErrStoreUnavailable, base::Error::Join(cause, std::move(detail)));
  };
  // The detail here is plain text, and the expected message does not quote it: this row gets the
  // general advice about a missing bus or service.
  const base::Error unreachable =
      store_failure(credentialstore::kErrStoreUnreachable, base::Error::New("secret service ping: no such name"));
  // The cause is the same kErrStoreUnreachable as above. What sets this error apart is the inner
  // part, joined with kUnavailable and tagged kBusUnanswered, and its text must appear in the
  // parentheses of the expected message.
  const base::Error unanswered = store_failure(
      credentialstore::kErrStoreUnreachable,
      base::Error::Join(platform::kUnavailable,
                        base::Error::Tagged(platform::kBusUnanswered, "secret service connect: the session bus "
                                                                      "unix:path=/run/user/1000/bus gave no answer "
                                                                      "within 1500 ms")));
  const base::Error locked =
      store_failure(credentialstore::kErrStoreLocked, base::Error::New("secret service read: item is locked"));
  struct Row {
    const char* name;
    // What the inspection reports for this row. The bool after the directory says whether a Secret
    // Service answers; it stays true for the locked keyring, which is reached but cannot be
    // opened. The last value is the store's failure, if there is one.
    credentialstore::Placement placement;
    std::vector<std::string> flags;
    std::string out;
    std::string err;
  };
  // The rows work in pairs. Files with an answering Secret Service print a note, while the same
  // placement with false prints nothing extra, since there is no other place to look. The JSON row
  // repeats the first row's placement and expects the note on neither stream.
  const Row rows[] = {
      {"the files while a Secret Service answers", {BackendKind::kFiles, dir, true, std::nullopt, std::nullopt}, {},
       available + "本机凭据保存在仅本人可读的文件中：" + dir + "（本用户的凭据已选定存放在这里，不放入桌面的 Secret Service）。\n", ""},
      {"a recorded Secret Service out of reach",
       {BackendKind::kSecretService, dir, false, std::nullopt, unreachable},
       {},
       available,
       "本机凭据存储不可用：本用户的登录保存在桌面的 Secret Service 中，但本进程连不到它：没有会话总线，或总线上没有 Secret "
       "Service。请在桌面会话中运行，或设置 DBUS_SESSION_BUS_ADDRESS 指向本用户的会话总线。\n"},
      {"a session bus that gives no answer", {BackendKind::kSecretService, dir, false, std::nullopt, unanswered}, {},
       available,
       "本机凭据存储不可用：本用户的登录保存在桌面的 Secret Service 中，但会话总线没有应答（secret service connect: the "
       "session bus unix:path=/run/user/1000/bus gave no answer within 1500 ms）：它的 dbus-daemon 可能已停止或挂起。"
       "请确认桌面会话在运行，或让 DBUS_SESSION_BUS_ADDRESS 指向本用户在运行的会话总线，然后重试。\n"},
      {"a keyring that is locked", {BackendKind::kSecretService, dir, true, std::nullopt, locked}, {}, available,
       "本机凭据存储不可用：本用户的登录保存在桌面的 Secret Service 中，但它的“登录”密钥环已锁定，本会话无法解锁：请在桌面的"
       "“密码和密钥”设置中解锁“登录”密钥环；没有桌面时，运行 gnome-keyring-daemon --replace --unlock，输入登录密码后按 "
       "Ctrl-D。然后重试。\n"},
      {"the Secret Service", {BackendKind::kSecretService, dir, true, std::nullopt, std::nullopt}, {}, available, ""},
      {"the files, no Secret Service", {BackendKind::kFiles, dir, false, std::nullopt, std::nullopt}, {}, available,
       ""},
      {"json", {BackendKind::kFiles, dir, true, std::nullopt, std::nullopt}, {"--json"},
       R"({"ok":true,"cli_version":"dev","server_url":")" + fake.origin() +
           R"(","server":{"status":"ok","service":"davudozo-vedizu","version":"fake","contract_version":"v1alpha1"}})" "\n",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Config config = testing::TestConfig();
    config.server_url = fake.origin();
    config.allow_server_override = false;
    config.http_client = apiclient::HTTPClient{apiclient::testing::LoopbackTransport(), std::chrono::seconds(10)};
    // Hands the command this row's placement in place of a real inspection, so the expected text
    // does not depend on the machine running the test. The capture by reference holds because
    // config is used only within this iteration.
    config.credential_inspection = [&row] { return row.placement; };
    std::vector<std::string> args = {"doctor"};
    args.insert(args.end(), row.flags.begin(), row.flags.end());
    auto outcome = RunCommand(args, config);
    // The code is 0 even in the three rows that write to standard error, because the fake service
    // answers the check in all of them.
    EXPECT_EQ(outcome.code, 0);
    // Both streams are compared whole, so a stray line on either one fails the row.
    EXPECT_EQ(outcome.out, row.out);
    EXPECT_EQ(outcome.err, row.err);
  }
}

}  // namespace
}  // namespace cli
