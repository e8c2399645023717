// `watch` in its three ways to run, with the daemon, the engine and the service manager played by
// fakes: the request the daemon gets, the events as lines and as NDJSON, the daemon's errors as
// results, and the argument checks; and the direct watch with the real engine against the fake
// service.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "apiclient/fixture.h"
#include "cli/cli.h"
#include "content/content.h"
#include "fakeservice/fake_service.h"
#include "harness.h"
#include "localsync/legacy_bindings.h"
#include "localsync/lock.h"
#include "nativenotifier/client.h"
#include "nlohmann/json.hpp"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "support/status.h"
#include "support/temp_dir.h"
#include "watchdaemon/errors.h"
#include "watchdaemon/notifier.h"

namespace cli {
namespace {

using testing::RunCommand;
using watchdaemon::WatchResult;

// Sets only the four fields most rows differ in and leaves the counts, the deletion fields and the
// cause at their defaults. An empty slug and revision 0 give the result of a watch that names no
// artifact.
WatchResult Event(std::string status, std::string next_action, std::string slug = "", std::int64_t revision = 0) {
  WatchResult event;
  event.status = std::move(status);
  event.next_action = std::move(next_action);
  event.artifact_slug = std::move(slug);
  event.revision = revision;
  return event;
}

// A daemon run that emits its events and ends with `error` (none: ended by the interrupt).
class ScriptedDaemon final : public WatchDaemonRunner {
 public:
  ScriptedDaemon(std::vector<WatchResult> events, std::optional<base::Error> error)
      : events_(std::move(events)), error_(std::move(error)) {}
  // Plays its script in a fixed order: why notifications went off, the consent question, the
  // events, the notifications not shown, then the ending. The expected error texts depend on it: a
  // pause notice stands before the question and a failed notification after it.
  base::Status Run(const base::Context&, const watchdaemon::Request& request,
                   const watchdaemon::StatusEmitter& emit) override {
    requests.push_back(request);
    if (went_off && request.notifications_went_off) request.notifications_went_off(*went_off);
    // Called without a look at the flags, so the command must set this callback under --json too,
    // where it has to answer no without asking.
    if (ask_consent) consents.push_back(request.confirm_notifications());
    for (const WatchResult& event : events_) emit(watchdaemon::Status{event, {}});
    for (const base::Error& cause : not_shown) {
      // Nothing is told when the command set no callback, so a row can script such causes and
      // still expect silence.
      if (request.notification_not_shown) request.notification_not_shown(cause);
    }
    // Events and an error can both be scripted, which lets a row report a stop as an event first
    // and then fail for the same or another reason. Without an error the run counts as ended by
    // the interrupt.
    if (error_) return *error_;
    return base::Ok();
  }
  // Copies of what the command asked for, in call order. A test that runs several commands over
  // one daemon must clear this and consents between them.
  std::vector<watchdaemon::Request> requests;
  bool ask_consent = false;
  std::vector<bool> consents;
  // Told by the daemon, when the command asked to be told: why notifications went off, and the
  // notifications it could not show.
  std::optional<base::Error> went_off;
  std::vector<base::Error> not_shown;

 private:
  std::vector<WatchResult> events_;
  std::optional<base::Error> error_;
};

// The daemon's failure to switch notifications, naming the step that failed.
base::Error NotificationFailure(nativenotifier::ConfigureStep step) {
  // The step travels with the error, and the command turns it into its line of explanation. A bare
  // kErrNotificationUnavailable carries no step, and then that line is absent.
  return nativenotifier::WithConfigureStep(watchdaemon::kErrNotificationUnavailable, step);
}
base::Error ReplacementRefused() { return NotificationFailure(nativenotifier::ConfigureStep::kReplacement); }
base::Error NotifierFailed() { return NotificationFailure(nativenotifier::ConfigureStep::kNotifierFailed); }
base::Error NotifierMissing() { return NotificationFailure(nativenotifier::ConfigureStep::kNotifierFile); }

// What this system calls what its notifications depend on, written apart from the program's words:
// on Windows the setting in Settings and the Start-menu shortcut, elsewhere the session bus's
// notification service and the desktop entry.
bool OnWindows() { return platform::NativePolicy().flavor() == platform::PathFlavor::kWindows; }
std::string NotShownBySystem() {
  return OnWindows() ? "Windows 不显示本程序的通知：在“设置 > 系统 > 通知”中，本程序的通知或全部通知已关闭"
                     : "桌面通知服务不可用：会话总线上没有正在运行或可由它启动的通知服务（org.freedesktop.Notifications），"
                       "或系统设置关闭了本程序的通知";
}
std::string IdentityEntry() { return OnWindows() ? "通知程序在开始菜单中的快捷方式" : "通知程序的桌面项"; }

// The person's last line of a folder the watch cannot use, and of notifications it could not
// switch: the second says what happened and how to watch on without them, not to leave the folder.
const std::string unusable_folder =
    "watch 已停止：workspace_control_unavailable；下一步：choose_safe_workspace（用 --workspace "
    "换一个只有本用户能改动的文件夹）。\n";
// Stops at a semicolon, and the strings below add when notifications can be switched on again.
// Strings at namespace scope are built in the order they are defined in a file, so this one must
// stay above those that append to it.
const std::string watch_without_notifications =
    "watch 已停止：原生通知无法切换；下一步：不用原生通知继续监听：用同一个 --workspace 运行 artifact watch --foreground，"
    "被问到是否启用原生通知时回答 n；";
const std::string notifications_off = watch_without_notifications + "修好通知程序后可再启用。\n";
// The notifier is not what failed: the desktop's notification service is.
const std::string no_notification_service =
    watch_without_notifications +
    (OnWindows() ? "在“设置 > 系统 > 通知”中打开本程序的通知后可再启用。\n" : "桌面通知服务可用后可再启用。\n");
// Why the service gave no answer, as doctor finds it where no service answers these tests.
const std::string unanswered = "诊断详情：request health endpoint: HTTP transport failed（http://127.0.0.1:8080）\n";

// Writes the line by hand and not through a JSON library, so that field order and the lack of
// spaces are pinned too. Nothing is escaped and the counts are fixed at zero, so it suits only
// events with plain text and no deletions or cause; the others are spelled out in full.
// Event("watching", "none", "a_S", 3) gives "artifact_slug":"a_S","revision":3 and "file_count":0.
std::string Line(const WatchResult& e) {
  return R"({"schema_version":"morvane.watch-result/v1","status":")" + e.status + R"(","artifact_slug":")" +
         e.artifact_slug + R"(","revision":)" + std::to_string(e.revision) +
         R"(,"file_count":0,"total_bytes":0,"deletion_count":0,"deletion_paths":[],"deletion_hash":"","next_action":")" +
         e.next_action + "\"}\n";
}

TEST(WatchForeground, TheDaemonRunsInWorkspaceModeWithTheTerminalAsItsConfirmer) {
  Config config = testing::TestConfig();
  // Shared with the config, so the test can still read what the daemon recorded after the command
  // has returned.
  auto daemon = std::make_shared<ScriptedDaemon>(std::vector<WatchResult>{}, std::nullopt);
  daemon->ask_consent = true;
  config.watch_daemon_runner = daemon;
  std::istringstream yes;
  // The config keeps this address for all rows, so the stream is refilled in place and not
  // replaced.
  config.stdin_stream = &yes;
  struct Row {
    std::string flag;
    std::string mode;
    bool terminal;
    bool asked;  // a script's input, or --json, is never asked: the answer is no
  };
  const Row rows[] = {
      {"--json", "", true, false},
      {"--enable-notifications", "enable", true, true},
      {"--disable-notifications", "disable", true, true},
      {"--enable-notifications", "enable", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.flag + (row.terminal ? " at a terminal" : " from a script"));
    daemon->requests.clear();
    daemon->consents.clear();
    // Both calls are needed: str() puts new text in the buffer but leaves the end-of-file and
    // failure flags of the last row, and with those set the next read would fail at once.
    yes.clear();
    yes.str("y\n");
    config.stdin_is_terminal = row.terminal;
    auto outcome = RunCommand({"watch", "--foreground", "--workspace", "rel/site", row.flag}, config);
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.err, row.asked ? "启用 Morvane 原生桌面通知？[y/N] " : "");
    // The input holds "y" in each row, so the answer is yes exactly where the question was asked.
    // Where it was not asked the answer is no, although a yes lies ready to be read.
    EXPECT_EQ(daemon->consents, std::vector<bool>{row.asked});
    ASSERT_EQ(daemon->requests.size(), 1u);
    const watchdaemon::Request& request = daemon->requests[0];
    // The folder arrives as it was typed: the command does not make a relative path absolute
    // before the daemon gets it.
    EXPECT_EQ(request.workspace_root, "rel/site");
    EXPECT_TRUE(request.foreground);
    EXPECT_FALSE(request.loopback_only);
    EXPECT_FALSE(request.allow_unbound);
    // The confirmer is handed over in script and --json runs as well, unlike the consent question,
    // which those runs do not ask.
    EXPECT_NE(request.root_confirmer, nullptr);
    EXPECT_EQ(request.notification_mode, row.mode);
    EXPECT_FALSE(request.on_ready);
  }
}

// Ties the exit code to how the daemon ended: 0 in the rows without an error, 1 in those with one,
// whatever events came before. A deletion that was merely reported therefore ends with 0, and the
// same event followed by kErrWatchEnded ends with 1.
TEST(WatchForeground, EventsAndTheErrorThatEndedTheDaemon) {
  support::TempDir dir;
  // The folder messages depend on what is on the disk, so the rows need real paths: "afile" is a
  // file, while "site" and "nope" are left missing.
  support::WriteFile(dir.Join("afile"), "x");
  // Cleaned because the message names the parent in the system's own form, while the row's flag
  // gives the path with a slash inside.
  const std::string parent = platform::NativePolicy().Clean(dir.Join("nope"));
  const std::string stopped = "watch 已停止：workspace_control_unavailable；下一步：choose_safe_workspace";
  WatchResult deletion = Event("deletion_confirmation_required", "confirm_deletions", "a_S", 4);
  deletion.deletion_count = 2;
  deletion.deletion_paths = {"old <b>.html", "a&b.css"};
  deletion.deletion_hash = std::string(64, 'd');
  // Spelled out because Line() has no place for deletions. The raw string keeps the backslashes as
  // they appear in the output.
  const std::string deletion_line =
      R"({"schema_version":"morvane.watch-result/v1","status":"deletion_confirmation_required","artifact_slug":"a_S","revision":4,"file_count":0,"total_bytes":0,"deletion_count":2,"deletion_paths":["old \u003cb\u003e.html","a\u0026b.css"],"deletion_hash":")" +
      std::string(64, 'd') + R"(","next_action":"confirm_deletions"})" "\n";
  WatchResult held = Event("workspace_control_unavailable", "choose_safe_workspace");
  // The cause is put in the event only when there is one, between deletion_hash and next_action.
  // Without --json the same text is printed behind the next step as the detail line.
  held.cause = "../.artifact-txn-0 is owned by user 1001 (alice): another user of this computer has an unfinished "
               "operation on this folder";
  struct Row {
    const char* name;
    std::vector<WatchResult> events;
    // None stands for the interrupt. The command then adds a closing line only if no event was
    // printed: an empty run says that it stopped, and a run that reported "watching" ends without
    // a further word.
    std::optional<base::Error> error;
    std::vector<std::string> flags;
    int code;
    // Without --json these are the progress lines, a parked deletion and a stop that will go on at
    // the next start; a stop for any other reason is printed to err.
    std::string out;
    std::string err;
  };
  // With --json err is empty in these rows and an error that no event reported becomes one event
  // line: kErrAlreadyRunning with no events gives workspace_busy and retry_later. An error that
  // maps to the event already printed adds nothing, as with authentication_required, and
  // kErrWatchEnded adds nothing after an event either. Without --json a second, different reason
  // is still told: after lease_lost, kErrRegistrationUnavailable prints server_unavailable on a
  // line of its own.
  const Row rows[] = {
      {"events as lines", {Event("watching", "none", "a_S", 3), Event("published", "none", "a_S", 4), Event("notify_only", "wait", "a_S"), deletion},
       std::nullopt, {}, 0,
       "正在监听产出物 a_S，当前修订版 3。\n产出物 a_S 已自动同步到修订版 4。\n产出物 a_S 当前为只读等待模式。\n"
       "检测到 2 个删除，已暂停自动同步；下一步：confirm_deletions。\n",
       ""},
      {"events as NDJSON", {Event("watching", "none", "a_S", 3), deletion}, std::nullopt, {"--json"}, 0,
       Line(Event("watching", "none", "a_S", 3)) + deletion_line, ""},
      {"an interrupt before any event", {}, std::nullopt, {}, 0, "watch 已安全停止。\n", ""},
      {"an interrupt before any event, json", {}, std::nullopt, {"--json"}, 0, Line(Event("stopped", "done")), ""},
      {"an interrupt while publishing", {Event("watching", "none", "a_S", 3), Event("stopped", "continue_watching")},
       std::nullopt, {}, 0, "正在监听产出物 a_S，当前修订版 3。\nwatch 已停止；未完成的自动同步会在下次启动 watch 时完成。\n", ""},
      {"a stop the daemon reported, then its error", {Event("watching", "none", "a_S", 3), Event("lease_lost", "request_lease", "a_S", 3)},
       watchdaemon::kErrRegistrationUnavailable, {}, 1, "正在监听产出物 a_S，当前修订版 3。\n",
       "watch 已停止：lease_lost；下一步：request_lease。\n"
       "watch 已停止：server_unavailable；下一步：retry_recovery（再次运行同一条命令）。\n" + unanswered},
      // The watch's own last event, beside what to type: a folder whose records were made for
      // another login or device (a keyring that held them gone) is pulled again; a service that
      // gave no answer is named as doctor names it.
      {"records of another login or device", {Event("local_state_invalid", "repair_local_state")},
       watchdaemon::kErrWatchEnded, {}, 1, "",
       "watch 已停止：local_state_invalid；下一步：repair_local_state（用同一个 --workspace 运行 artifact pull）。\n"},
      {"a newer revision", {Event("pull_required", "pull_latest")}, watchdaemon::kErrWatchEnded, {}, 1, "",
       "watch 已停止：pull_required；下一步：pull_latest（用同一个 --workspace 运行 artifact pull）。\n"},
      {"no answer from the service", {Event("watching", "none", "a_S", 3), Event("server_unavailable", "retry_recovery")},
       watchdaemon::kErrWatchEnded, {}, 1, "正在监听产出物 a_S，当前修订版 3。\n",
       "watch 已停止：server_unavailable；下一步：retry_recovery（再次运行同一条命令）。\n" + unanswered},
      {"no answer from the service, json", {Event("server_unavailable", "retry_recovery")}, watchdaemon::kErrWatchEnded,
       {"--json"}, 1, Line(Event("server_unavailable", "retry_recovery")), ""},
      {"a second daemon", {}, watchdaemon::kErrAlreadyRunning, {"--json"}, 1, Line(Event("workspace_busy", "retry_later")), ""},
      {"no login", {}, base::Error(watchdaemon::kErrAuthentication).Wrap("load installation"), {}, 1, "",
       "watch 已停止：authentication_required；下一步：begin_login（运行 artifact login）。\n"},
      {"the same failure is not printed twice", {Event("authentication_required", "begin_login")},
       watchdaemon::kErrAuthentication, {"--json"}, 1, Line(Event("authentication_required", "begin_login")), ""},
      {"notifications that cannot be switched on", {}, watchdaemon::kErrNotificationUnavailable, {"--enable-notifications", "--json"},
       1, Line(Event("workspace_control_unavailable", "choose_safe_workspace")), ""},
      {"no watch engine in this build", {}, watchdaemon::kErrInvalidConfiguration, {}, 1, "", unusable_folder},
      // What stands at the folder's path, when that is no folder, and what to type then: a pull
      // makes a folder that is missing, once its parent is there.
      {"a folder that does not exist", {}, base::Error::New("normalize root"), {"--workspace", dir.Join("site")}, 1, "",
       "文件夹不存在：" + dir.Join("site") + "\n" + stopped +
           "（用同一个 --workspace 和 --artifact a_… 运行 artifact pull，把产出物拉取到这里）。\n"},
      {"a folder whose parent does not exist", {}, base::Error::New("normalize root"),
       {"--workspace", dir.Join("nope/site")}, 1, "",
       "上级文件夹不存在：" + parent + "\n" + stopped + "（先建好上级文件夹：" + platform::MakeDirectoriesCommand(parent) +
           "，再用同一个 --workspace 和 --artifact a_… 运行 artifact pull）。\n"},
      {"a refusal of what another account holds, with its cause", {held}, watchdaemon::kErrWatchEnded, {}, 1, "",
       unusable_folder + "诊断详情：" + held.cause + "\n"},
      {"a refusal of what another account holds, json", {held}, watchdaemon::kErrWatchEnded, {"--json"}, 1,
       R"({"schema_version":"morvane.watch-result/v1","status":"workspace_control_unavailable","artifact_slug":"","revision":0,"file_count":0,"total_bytes":0,"deletion_count":0,"deletion_paths":[],"deletion_hash":"","cause":")" +
           held.cause + R"(","next_action":"choose_safe_workspace"})" "\n",
       ""},
      {"a file, as the watch reports it", {Event("workspace_control_unavailable", "choose_safe_workspace")},
       watchdaemon::kErrWatchEnded, {"--workspace", dir.Join("afile")}, 1, "",
       dir.Join("afile") + " 是文件，不是文件夹\n" + stopped + "（用 --workspace 换一个已拉取产出物的文件夹）。\n"},
      {"a folder that does not exist, json", {}, base::Error::New("normalize root"),
       {"--workspace", dir.Join("site"), "--json"}, 1, Line(Event("workspace_control_unavailable", "choose_safe_workspace")),
       ""},
      {"notifications that cannot be switched on, as a person reads it", {}, watchdaemon::kErrNotificationUnavailable,
       {"--enable-notifications"}, 1, "",
       "原生通知无法切换；watch 未启动。\n" + notifications_off},
      // The step of the change that failed is named; with --json the event alone says it.
      {"notifications whose notifier was replaced", {}, ReplacementRefused(), {"--enable-notifications"}, 1, "",
       "原生通知无法切换；watch 未启动。\n原因：已启用的是另一个通知程序，不能直接换成这一个；请先用 "
       "--disable-notifications 关闭原生通知。\n" + notifications_off},
      {"notifications whose notifier was replaced, json", {}, ReplacementRefused(), {"--disable-notifications", "--json"},
       1, Line(Event("workspace_control_unavailable", "choose_safe_workspace")), ""},
      {"notifications the notifier could not switch", {}, NotifierFailed(), {"--disable-notifications"}, 1, "",
       "原生通知无法切换；watch 未启动。\n原因：通知程序未能完成设置：它的快捷方式、桌面通知服务或状态文件不可用。\n" +
           notifications_off},
      {"notifications the system would not show", {}, NotificationFailure(nativenotifier::ConfigureStep::kNotificationService),
       {"--enable-notifications"}, 1, "",
       "原生通知无法切换；watch 未启动。\n原因：" + NotShownBySystem() + "；通知不会显示。\n" + no_notification_service},
      // The file is fine: the folder it is in is what others may change.
      {"a notifier in a folder others may write into", {}, NotificationFailure(nativenotifier::ConfigureStep::kNotifierFolder),
       {"--enable-notifications"}, 1, "",
       "原生通知无法切换；watch 未启动。\n原因：artifact 与通知程序所在的文件夹别人也能写入：两个程序须一同装在只有本用户"
       "（或系统管理员）能写入的文件夹里。\n" + notifications_off},
      {"a descriptor limit too low for the launch endpoint",
       {},
       base::Error::Join(watchdaemon::kErrLoopbackUnavailable,
                         base::Error::Tagged(platform::kExhausted, "the descriptor limit 40 leaves room for 0 connections")),
       {},
       1,
       "",
       "本进程可同时打开的文件描述符不够（ulimit -n 太低）；watch 未启动。\n"
       "watch 已停止：可同时打开的文件描述符不够；下一步：用 ulimit -n 提高上限后再次运行同一条命令。\n"},
      {"a service that is not https", {}, watchdaemon::kErrServerRefused, {}, 1, "",
       "watch 只连接以 https 域名（默认端口）提供的 Voraveva Server；当前服务地址已被拒绝。\n"
       "watch 已停止：target_unavailable；下一步：choose_artifact（改用以 https 域名提供的 Voraveva Server）。\n"},
      {"a service that is not https, json", {}, watchdaemon::kErrServerRefused, {"--json"}, 1,
       Line(Event("target_unavailable", "choose_artifact")), ""},
      // The watch's final result was its last event: the command ends as it says, nothing more.
      {"a watch that ended by itself", {Event("watching", "none", "a_S", 3), Event("lease_lost", "request_lease", "a_S", 3)},
       watchdaemon::kErrWatchEnded, {"--json"}, 1,
       Line(Event("watching", "none", "a_S", 3)) + Line(Event("lease_lost", "request_lease", "a_S", 3)), ""},
      {"a parked deletion ends the watch", {deletion}, watchdaemon::kErrWatchEnded, {}, 1,
       "检测到 2 个删除，已暂停自动同步；下一步：confirm_deletions。\n", ""},
      {"notifications disabled", {}, std::nullopt, {"--disable-notifications"}, 0, "notifications_disabled=true\n", ""},
      {"notifications disabled, json", {}, std::nullopt, {"--disable-notifications", "--json"}, 0,
       "{\"notifications_disabled\":true}\n", ""},
  };
  for (const Row& row : rows) {
    Config config = testing::TestConfig();
    config.watch_daemon_runner = std::make_shared<ScriptedDaemon>(row.events, row.error);
    std::vector<std::string> args = {"watch", "--foreground"};
    // The row's flags go behind the fixed ones, so a row that gives no --workspace tests the
    // command with its default folder.
    args.insert(args.end(), row.flags.begin(), row.flags.end());
    auto outcome = RunCommand(args, config);
    // These checks do not stop the loop, so one failing text does not hide the rows after it; the
    // row's name tells them apart.
    EXPECT_EQ(outcome.code, row.code) << row.name;
    EXPECT_EQ(outcome.out, row.out) << row.name;
    EXPECT_EQ(outcome.err, row.err) << row.name;
  }
}

// A yes to notifications that cannot be carried out ends the watch before it starts, as
// --enable-notifications would, and says why.
TEST(WatchForeground, AYesToNotificationsThatCannotBeCarriedOutEndsTheWatch) {
  Config config = testing::TestConfig();
  // The script fails whatever the answer is, so what the test pins is the text that follows a yes:
  // the question, then the refusal with its reason.
  auto daemon = std::make_shared<ScriptedDaemon>(std::vector<WatchResult>{}, NotifierMissing());
  daemon->ask_consent = true;
  config.watch_daemon_runner = daemon;
  std::istringstream yes("y\n");
  config.stdin_stream = &yes;
  config.stdin_is_terminal = true;
  auto outcome = RunCommand({"watch", "--foreground"}, config);
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.out, "");
  // The refusal stands directly behind the question because the question ends without a line feed.
  // At a terminal the echo of the typed answer supplies it.
  EXPECT_EQ(outcome.err,
            "启用 Morvane 原生桌面通知？[y/N] 原生通知无法切换；watch 未启动。\n"
            "原因：artifact 旁的通知程序缺失或不能启动：它须是只有本用户（或系统管理员）能改动的普通文件，路径上不能有链接。\n" +
                notifications_off);
}

// Beside the events a person is told of notifications: that they are paused and why (nothing
// switched them off: with the notifier back they go on), before the question asks about them again; and why a notification could not be shown while they are on,
// each cause once. NDJSON carries the events alone.
TEST(WatchForeground, WhatAPersonIsToldOfNotifications) {
  // Attaches a code to the error, from which the command picks the reason it prints. An error
  // without this annotation is reported as a display the notifier did not complete.
  auto not_shown = [](std::string code) {
    return base::Error::Annotate(watchdaemon::kErrNotificationUnavailable,
                                 std::make_shared<watchdaemon::NotShown>(std::move(code)));
  };
  struct Row {
    const char* name;
    std::optional<base::Error> went_off;
    std::vector<base::Error> not_shown;
    bool json;
    std::string err;
  };
  // The third row scripts five failures and expects three lines. The second identity_unavailable
  // repeats the first and is dropped; permission_unavailable has a text of its own; the error
  // without a code and "timeout" come to the same text, so it is printed once. What counts as a
  // repeat is thus the reason told, not the code.
  const Row rows[] = {
      {"the notifier they were on with was replaced", NotificationFailure(nativenotifier::ConfigureStep::kNotifierDigest),
       {}, false,
       "原生通知已暂停：启用它们时核验过的通知程序现在未能通过核验；它恢复原样后通知会继续显示。\n"
       "原因：artifact 旁的通知程序不是与它一同构建的那一个（SHA-256 不符）。\n启用 Morvane 原生桌面通知？[y/N] "},
      {"a rebuilt pair", NotificationFailure(nativenotifier::ConfigureStep::kReplacement), {}, false,
       "原生通知已暂停：启用它们时核验过的通知程序现在未能通过核验；它恢复原样后通知会继续显示。\n"
       "原因：已启用的是另一个通知程序，不能直接换成这一个；请先用 --disable-notifications 关闭原生通知。\n"
       "启用 Morvane 原生桌面通知？[y/N] "},
      {"the identity's entry gone, then the system's setting", std::nullopt,
       {not_shown("identity_unavailable"), not_shown("identity_unavailable"), not_shown("permission_unavailable"),
        base::Error(watchdaemon::kErrNotificationUnavailable), not_shown("timeout")},
       false,
       "启用 Morvane 原生桌面通知？[y/N] "
       "原生通知未能显示：" + IdentityEntry() + "（或它的身份）不可用，可能已被删除或改动；先用 --disable-notifications "
       "关闭，再次启用即可重建。\n"
       "原生通知未能显示：" + NotShownBySystem() + "。\n"
       "原生通知未能显示：通知程序没有完成这次显示（未能启动，或没有应答）。\n"},
      {"json", NotificationFailure(nativenotifier::ConfigureStep::kNotifierDigest), {not_shown("identity_unavailable")},
       true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Config config = testing::TestConfig();
    auto daemon = std::make_shared<ScriptedDaemon>(std::vector<WatchResult>{}, std::nullopt);
    daemon->ask_consent = true;
    daemon->went_off = row.went_off;
    daemon->not_shown = row.not_shown;
    config.watch_daemon_runner = daemon;
    // An empty line declines, so the question shows up in the expected text without notifications
    // being switched on. In the json row it is left unread, since nothing is asked.
    std::istringstream no("\n");
    config.stdin_stream = &no;
    config.stdin_is_terminal = true;
    std::vector<std::string> args = {"watch", "--foreground"};
    if (row.json) args.push_back("--json");
    auto outcome = RunCommand(args, config);
    // Trouble with notifications alone does not fail the watch: the daemon ends without an error,
    // so the command ends with 0.
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.err, row.err);
  }
}

TEST(WatchForeground, AFailedWriteEndsWithItsLine) {
  Config config = testing::TestConfig();
  config.watch_daemon_runner = std::make_shared<ScriptedDaemon>(
      std::vector<WatchResult>{Event("watching", "none"), Event("published", "none")}, std::nullopt);
  std::ostringstream out;
  // With badbit set every write to the stream fails, which plays an output that can no longer be
  // written.
  out.setstate(std::ios::badbit);
  std::ostringstream err;
  // Two events are scripted but one line is expected: the failed output is reported once, and the
  // command ends with 1 although the daemon itself returned success.
  EXPECT_EQ(cli::Run(base::Context::Background(), {"watch", "--foreground", "--json"}, out, err, config), 1);
  EXPECT_EQ(err.str(), "输出 watch 结果失败\n");

  std::ostringstream disabled_err;
  // A daemon without events leaves the result of switching notifications off as the only thing to
  // write. The output stream is still the failed one, and the message names that result and not
  // the watch.
  config.watch_daemon_runner = std::make_shared<ScriptedDaemon>(std::vector<WatchResult>{}, std::nullopt);
  EXPECT_EQ(cli::Run(base::Context::Background(), {"watch", "--foreground", "--disable-notifications", "--json"}, out,
                disabled_err, config),
            1);
  EXPECT_EQ(disabled_err.str(), "输出通知禁用结果失败\n");
}

// Plays the service manager: it gives the same answer to each start request and keeps the folder
// and service of every call, so a test can tell a refused request from one that was not made.
class RecordingLauncher final : public WatchBackgroundLauncher {
 public:
  explicit RecordingLauncher(base::Status answer) : answer_(std::move(answer)) {}
  base::Status StartWatch(const base::Context&, const std::string& root, const std::string& server) override {
    calls.emplace_back(root, server);
    return answer_;
  }
  std::vector<std::pair<std::string, std::string>> calls;

 private:
  base::Status answer_;
};

// Without a service manager the folder is not the matter: the next step runs the watch here.
TEST(WatchBackground, TheServiceManagerIsAskedOrTheCommandFailsSafely) {
  const std::string failure_line =
      "watch 已停止：workspace_control_unavailable；下一步：choose_safe_workspace（加上 --foreground，在当前终端里运行 watch）。\n";
  struct Row {
    const char* name;
    // Null means that the config has no service manager at all. The row shares ownership of the
    // launcher with the config, so its calls can be read after the command.
    std::shared_ptr<RecordingLauncher> launcher;
    bool json;
    int code;
    std::string out;
    std::string err;
  };
  // A missing manager and one that refuses end with the same closing line and differ in the line
  // before it. A request that is accepted prints nothing under --json, since no watch event has
  // happened yet.
  const Row rows[] = {
      {"no service manager (this program)", nullptr, false, 1, "",
       "未配置操作系统后台服务管理器；请安装服务，或使用 --foreground 临时运行。\n" + failure_line},
      {"no service manager, json", nullptr, true, 1, Line(Event("workspace_control_unavailable", "choose_safe_workspace")), ""},
      {"accepted", std::make_shared<RecordingLauncher>(base::Ok()), false, 0, "已请求后台服务管理器启动 watch daemon。\n", ""},
      {"accepted, json", std::make_shared<RecordingLauncher>(base::Ok()), true, 0, "", ""},
      {"refused", std::make_shared<RecordingLauncher>(base::Error::New("no")), false, 1, "",
       "后台服务管理器未接受 watch 启动请求；请检查服务，或使用 --foreground 临时运行。\n" + failure_line},
  };
  for (const Row& row : rows) {
    Config config = testing::TestConfig();
    // Differs from the --server flag on purpose: the launcher must receive the flag's address, not
    // the configured one.
    config.server_url = "https://morvane.example.com";
    // A daemon is at hand here too. Had the command run it, the output would hold its closing
    // line, so the expected texts also show that without --foreground the launcher is the one
    // asked.
    config.watch_daemon_runner = std::make_shared<ScriptedDaemon>(std::vector<WatchResult>{}, std::nullopt);
    config.watch_background_launcher = row.launcher;
    std::vector<std::string> args = {"watch", "--workspace", "site", "--server", "https://dev.example.com"};
    if (row.json) args.push_back("--json");
    auto outcome = RunCommand(args, config);
    EXPECT_EQ(outcome.code, row.code) << row.name;
    EXPECT_EQ(outcome.out, row.out) << row.name;
    EXPECT_EQ(outcome.err, row.err) << row.name;
    if (row.launcher) {
      // Compares the whole list, so a second start request would fail as well. The folder is
      // passed on as typed, still relative.
      EXPECT_EQ(row.launcher->calls, (std::vector<std::pair<std::string, std::string>>{{"site", "https://dev.example.com"}}));
    }
  }
}

// Plays the engine itself, one level below the daemon. The final result is returned and not
// emitted, so the tests can see what the command does with a result that was not among the events.
class ScriptedWatch final : public WatchRunner {
 public:
  ScriptedWatch(std::vector<WatchResult> events, WatchResult final_result)
      : events_(std::move(events)), final_(std::move(final_result)) {}
  WatchResult Watch(const base::Context&, const watchdaemon::WatchRequest& request,
                    const watchdaemon::WatchEmitter& emit) override {
    roots.push_back(request.workspace_root);
    for (const WatchResult& event : events_) emit(event);
    return final_;
  }
  std::vector<std::string> roots;

 private:
  std::vector<WatchResult> events_;
  WatchResult final_;
};

TEST(WatchDirect, TheEngineInThisProcess) {
  struct Row {
    const char* name;
    std::vector<WatchResult> events;
    WatchResult final_result;
    int code;
    std::string out;
  };
  // The final result decides the exit code, 0 for "stopped" and 1 for the others, but it is
  // printed only when no event was. In the last row the output holds the "watching" line alone,
  // and lease_lost shows only in the code 1.
  const Row rows[] = {
      {"ended by the interrupt after events", {Event("watching", "none", "a_S", 2)}, Event("stopped", "done"), 0,
       Line(Event("watching", "none", "a_S", 2))},
      {"ended by the interrupt at once", {}, Event("stopped", "done"), 0, Line(Event("stopped", "done"))},
      {"stopped by itself", {}, Event("pull_required", "pull"), 1, Line(Event("pull_required", "pull"))},
      {"stopped by itself after events", {Event("watching", "none")}, Event("lease_lost", "request_lease"), 1,
       Line(Event("watching", "none"))},
  };
  for (const Row& row : rows) {
    Config config = testing::TestConfig();
    auto runner = std::make_shared<ScriptedWatch>(row.events, row.final_result);
    // Setting this runner is what makes a watch without --foreground run in this process, so no
    // launcher is needed here.
    config.watch_runner = runner;
    auto outcome = RunCommand({"watch", "--json", "--workspace", "site"}, config);
    EXPECT_EQ(outcome.code, row.code) << row.name;
    EXPECT_EQ(outcome.out, row.out) << row.name;
    EXPECT_EQ(outcome.err, "") << row.name;
    // One entry means that the engine was started once, with the folder as typed.
    EXPECT_EQ(runner->roots, std::vector<std::string>{"site"}) << row.name;
  }
}

// Refused as the foreground watch's daemon refuses the same, in the same words.
TEST(WatchDirect, WithoutARunnerTheLoginOfThisDeviceIsCheckedFirst) {
  // Used by the row with the plain http address, so that a missing login cannot be the reason for
  // its refusal.
  auto logged_in = testing::LoggedInStore();
  const std::string login = "watch 已停止：authentication_required；下一步：begin_login（运行 artifact login）。\n";
  struct Row {
    const char* name;
    std::shared_ptr<credentialstore::Store> store;
    std::string server;
    std::string err;
  };
  // The first two rows differ in what the store holds but end in the same words, so a login made
  // for another device reads as no login. The third shows that the address is checked even with a
  // valid login, and that the refusal then names the service and not the login.
  const Row rows[] = {
      {"no login", testing::MemoryStore(), "https://morvane.example.com", login},
      {"a login of another device", std::make_shared<testing::InstallationOnlyStore>(false), "https://morvane.example.com",
       login},
      {"plain http to a remote host", logged_in, "http://morvane.example.com",
       "watch 只连接以 https 域名（默认端口）提供的 Voraveva Server；当前服务地址已被拒绝。\n"
       "watch 已停止：target_unavailable；下一步：choose_artifact（改用以 https 域名提供的 Voraveva Server）。\n"},
  };
  for (const Row& row : rows) {
    Config config = testing::TestConfig();
    config.credential_store = row.store;
    auto outcome = RunCommand({"watch", "--workspace", "site", "--server", row.server}, config);
    EXPECT_EQ(outcome.code, 1) << row.name;
    EXPECT_EQ(outcome.out, "") << row.name;
    EXPECT_EQ(outcome.err, row.err) << row.name;
    // The same refusal as a script sees it: the exit code stays 1 and standard error stays empty.
    auto json = RunCommand({"watch", "--workspace", "site", "--server", row.server, "--json"}, config);
    EXPECT_EQ(json.code, 1) << row.name;
    EXPECT_EQ(json.err, "") << row.name;
  }
}

// Standard output that ends the watch once it holds the workspace: the watch has then published
// what changed while it was not running.
class StopWhenWatching final : public std::stringbuf {
 public:
  // Keeps its own copy of the context, so the test depends on Cancel() through a copy ending the
  // watch that runs under the original.
  explicit StopWhenWatching(const base::Context& ctx) : ctx_(ctx) {}

 protected:
  // Runs when the stream is flushed, so the watch is ended only if the command flushes after an
  // event line. The search covers all text so far, so a later flush may cancel again. Returning 0
  // reports success; -1 would mark the stream as failed, and the command would report a failed
  // write.
  int sync() override {
    if (str().find(R"("status":"watching")") != std::string::npos) ctx_.Cancel();
    return 0;
  }

 private:
  base::Context ctx_;
};

// The direct watch runs the real engine over this device's login: a folder pulled with the
// command line, saved while no watch ran, is published as the next revision; a deletion is
// parked for a person and reported as a person reads it, and as a script does.
TEST(WatchDirect, TheEngineOverTheLoginOfThisDevice) {
  fakeservice::FakeService fake;
  ASSERT_TRUE(fake.Start());
  support::TempDir dir;
  const base::Context ctx = base::Context::Background();
  const fakeservice::Installation login = fake.AddInstallation();
  Config config = testing::TestConfig();
  // The saved login must carry the device id of this very store: a login of another device is
  // refused before the engine starts.
  ASSERT_OK_AND_ASSIGN(uuid::UUID device, config.credential_store->DeviceID(ctx));
  ASSERT_OK(config.credential_store->SaveInstallation(
      ctx, {device, *uuid::Parse(login.installation_id), *uuid::Parse(login.user_id), login.credential}));
  // One client setup serves both the commands and the test's own requests, so all of them reach
  // the fake service in the same way.
  const apiclient::HTTPClient http{std::make_shared<apiclient::testing::OwnConnectionTransport>(),
                                   std::chrono::seconds(10)};
  config.http_client = http;
  // Locks and bindings are kept in the temporary folder, so the test neither reads nor changes
  // those of the person who runs it.
  config.lock_manager = localsync::NewLockManager(dir.Join("locks")).value();
  config.binding_store = localsync::NewFileBindingStore(dir.Join("bindings.json")).value();
  // The test's own view of the service: it publishes revision 1 and later reads the current
  // revision, without relying on what the watch says it did.
  ASSERT_OK_AND_ASSIGN(apiclient::Client client,
                       apiclient::Client::NewAuthenticated(fake.origin(), http, login.credential));
  const std::string slug = testing::PublishFirstRevision(
      client, {{"css/site.css", "p{}", "text/css; charset=utf-8"},
               {"index.html", "<p>one</p>", "text/html; charset=utf-8"}});
  const std::string root = dir.Join("site");
  support::MakeDir(root);
  const std::vector<std::string> server = {"--workspace", root, "--server", fake.origin()};
  // Adds the same folder and service to each command, so the pull and the later watches work on
  // one workspace.
  auto command = [&](std::vector<std::string> args) {
    args.insert(args.end(), server.begin(), server.end());
    return args;
  };
  const testing::Outcome pulled = RunCommand(command({"pull", "--artifact", slug}), config);
  ASSERT_EQ(pulled.code, 0) << pulled.out << pulled.err;

  support::WriteFile(root + "/index.html.new", "<p>two</p>");
  // The new page is written beside the old one and moved over it, so index.html is replaced in one
  // step and no extra file is left in the folder to be published.
  ASSERT_OK(platform::Rename(root + "/index.html.new", root + "/index.html"));
  // A context of its own, because the buffer cancels it: ctx itself is used again below for
  // questions to the service.
  const base::Context watch_ctx = ctx.WithCancel();
  StopWhenWatching out_buffer(watch_ctx);
  std::ostream out(&out_buffer);
  std::ostringstream err;
  EXPECT_EQ(cli::Run(watch_ctx, command({"watch", "--json"}), out, err, config), 0);
  EXPECT_EQ(err.str(), "");
  std::vector<nlohmann::json> events;
  std::istringstream lines(out_buffer.str());
  // NDJSON holds one value a line, so each line is parsed by itself. A line that is not complete
  // JSON throws and fails the test.
  for (std::string line; std::getline(lines, line);) events.push_back(nlohmann::json::parse(line));
  // The interrupt after events adds nothing.
  ASSERT_EQ(events.size(), 2u) << out_buffer.str();
  // The order is the point: the change made while no watch ran is published first, as revision 2
  // after the pulled revision 1, and only then does the watch report "watching".
  EXPECT_EQ(events[0]["status"], "published");
  EXPECT_EQ(events[0]["revision"], 2);
  EXPECT_EQ(events[1]["status"], "watching");
  EXPECT_EQ(client.GetArtifact(ctx, slug)->current_revision, 2);

  ASSERT_OK(platform::Remove(root + "/css/site.css"));
  // Needs no context that is cancelled: a parked deletion ends the watch by itself, so the command
  // returns with code 1.
  testing::Outcome parked = RunCommand(command({"watch"}), config);
  EXPECT_EQ(parked.code, 1);
  EXPECT_EQ(parked.out,
            "检测到 1 个删除，已暂停自动同步；下一步：prepare_publish（在 DudoRazed 中经 artifact mcp "
            "确认发布这些删除，或把删掉的文件放回后再运行）。\n");
  EXPECT_EQ(parked.err, "");
  // Run again on the unchanged folder, the watch reports the same deletion: stopping once neither
  // confirms nor forgets it.
  testing::Outcome again = RunCommand(command({"watch", "--json"}), config);
  EXPECT_EQ(again.code, 1);
  // The whole output is parsed as one value, which would throw if a second event line followed.
  // This also shows that the deletion is the only event.
  nlohmann::json event = nlohmann::json::parse(again.out);
  EXPECT_EQ(event["status"], "deletion_confirmation_required");
  EXPECT_EQ(event["deletion_count"], 1);
  EXPECT_EQ(event["deletion_paths"], nlohmann::json::array({"css/site.css"}));
  // Computed by the shared function from the list of deleted paths, so the event's hash must
  // belong to exactly this one path.
  EXPECT_EQ(event["deletion_hash"], content::DeletionHash(std::vector<std::string>{"css/site.css"})->hash);
  EXPECT_EQ(event["next_action"], "prepare_publish");
  // Still revision 2 at the service: neither of the two runs published the deletion.
  EXPECT_EQ(client.GetArtifact(ctx, slug)->current_revision, 2);
}

TEST(Watch, ArgumentChecksComeFirst) {
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string notifications = "原生通知 enable/disable 只能在 --foreground 中二选一\n";
  // The notification flags need --foreground and exclude each other, and one message covers both
  // rules. The last row passes a folder without --workspace, which is refused as a positional
  // argument.
  const Row rows[] = {
      {{"watch", "--enable-notifications"}, notifications},
      {{"watch", "--disable-notifications"}, notifications},
      {{"watch", "--foreground", "--enable-notifications", "--disable-notifications"}, notifications},
      {{"watch", "--foreground", "site"}, "watch 不接受位置参数\n"},
  };
  for (const Row& row : rows) {
    Config config = testing::TestConfig();
    auto daemon = std::make_shared<ScriptedDaemon>(std::vector<WatchResult>{}, std::nullopt);
    config.watch_daemon_runner = daemon;
    auto outcome = RunCommand(row.args, config);
    // Wrong usage ends with 2, apart from the 1 of a watch that was tried and failed, so a script
    // can tell them apart. The last argument names the row.
    EXPECT_EQ(outcome.code, 2) << row.args.back();
    EXPECT_EQ(outcome.out, "") << row.args.back();
    EXPECT_EQ(outcome.err, row.err) << row.args.back();
    // The daemon is configured, so an empty list shows that the arguments were refused before it
    // was started.
    EXPECT_TRUE(daemon->requests.empty());
  }
}

}  // namespace
}  // namespace cli
