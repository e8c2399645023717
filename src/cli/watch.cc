// `watch`: keeps one local folder published while the person holds the artifact's edit lease.
// With --foreground the watch daemon runs in this process in workspace mode, its events are
// printed and the terminal answers its questions; without it the command asks an operating-system
// service manager to start the watch; with neither a daemon runner nor a launcher configured the
// workspace watch engine runs here directly.
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "apiclient/client.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/terminal_confirmer.h"
#include "localsync/watch_engine.h"
#include "nativenotifier/client.h"
#include "nativenotifier/protocol.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/notification_words.h"
#include "platform/stdio.h"
#include "serverurl/serverurl.h"
#include "watchdaemon/errors.h"
#include "watchdaemon/notifier.h"

namespace cli {
namespace {

using watchdaemon::WatchResult;

constexpr std::string_view kUnavailable = "workspace_control_unavailable";
constexpr std::string_view kChooseSafeWorkspace = "choose_safe_workspace";
constexpr std::string_view kOutputFailed = "输出 watch 结果失败\n";

// A result the command makes itself: a status and a next action, nothing else.
WatchResult WatchCLIResult(std::string_view status, std::string_view next_action) {
  WatchResult result;
  result.status = std::string(status);
  result.next_action = std::string(next_action);
  return result;
}

struct DaemonFailure {
  const base::Sentinel* error;
  std::string_view status;
  std::string_view next_action;
  // What a person is told first, where the words alone would point the wrong way.
  std::string_view explanation;
  // The person's last line, where the words would send them the wrong way: what happened, said in
  // place of the status (empty: the status word), and what to type, in place of the next-step
  // table's (empty: the table's). Scripts get the words.
  std::string_view happened;
  std::string_view to_type;
};
constexpr std::array<DaemonFailure, 6> kDaemonFailures{{
    {&watchdaemon::kErrAlreadyRunning, "workspace_busy", "retry_later", "", "", ""},
    // The process ran out of descriptors, or (the launch endpoint) its limit leaves too few.
    {&platform::kExhausted, kUnavailable, kChooseSafeWorkspace,
     "本进程可同时打开的文件描述符不够（ulimit -n 太低）；watch 未启动。\n", "可同时打开的文件描述符不够",
     "用 ulimit -n 提高上限后再次运行同一条命令"},
    {&watchdaemon::kErrAuthentication, "authentication_required", "begin_login", "", "", ""},
    {&watchdaemon::kErrRegistrationUnavailable, "server_unavailable", "retry_recovery", "", "", ""},
    // As the direct watch answers an address it cannot use.
    {&watchdaemon::kErrServerRefused, "target_unavailable", "choose_artifact",
     "watch 只连接以 https 域名（默认端口）提供的 Voraveva Server；当前服务地址已被拒绝。\n", "",
     "改用以 https 域名提供的 Voraveva Server"},
    // The folder is not the matter: the watch may run on it without notifications.
    // What to type is followed by when to enable them again, which the failed step names.
    {&watchdaemon::kErrNotificationUnavailable, kUnavailable, kChooseSafeWorkspace, "原生通知无法切换；watch 未启动。\n",
     "原生通知无法切换",
     "不用原生通知继续监听：用同一个 --workspace 运行 artifact watch --foreground，被问到是否启用原生通知时回答 n"},
}};

const DaemonFailure& WatchDaemonFailure(const base::Error& error) {
  static constexpr DaemonFailure kOther{nullptr, kUnavailable, kChooseSafeWorkspace, "", "", ""};
  for (const DaemonFailure& row : kDaemonFailures) {
    if (error.Is(*row.error)) return row;
  }
  return kOther;
}

// When they can be switched on again, after a failure at the system's own step (in its words) or
// at any of the notifier's.
std::string_view EnableAgainWhen(const base::Error& error) {
  if (nativenotifier::FailedConfigureStep(error) == nativenotifier::ConfigureStep::kNotificationService) {
    return platform::SystemNotificationWords().enable_again;
  }
  return "修好通知程序后可再启用";
}

// Why notifications could not be switched, by the step of the change that failed.
struct NotificationCause {
  nativenotifier::ConfigureStep step;
  std::string_view line;
};
// The desktop's refusal to show the notifier's notifications (kNotificationService) is told in the
// system's own words (platform::SystemNotificationWords).
constexpr std::array<NotificationCause, 11> kNotificationCauses{{
    {nativenotifier::ConfigureStep::kSettings, "本构建没有可用的通知程序设置（发行名或摘要）。"},
    {nativenotifier::ConfigureStep::kNotifierFile,
     "artifact 旁的通知程序缺失或不能启动：它须是只有本用户（或系统管理员）能改动的普通文件，路径上不能有链接。"},
    {nativenotifier::ConfigureStep::kNotifierFolder,
     "artifact 与通知程序所在的文件夹别人也能写入：两个程序须一同装在只有本用户（或系统管理员）能写入的文件夹里。"},
    {nativenotifier::ConfigureStep::kNotifierDigest, "artifact 旁的通知程序不是与它一同构建的那一个（SHA-256 不符）。"},
    {nativenotifier::ConfigureStep::kReplacement,
     "已启用的是另一个通知程序，不能直接换成这一个；请先用 --disable-notifications 关闭原生通知。"},
    {nativenotifier::ConfigureStep::kAppDirectory, "本机状态目录不可用，无法记录通知设置。"},
    {nativenotifier::ConfigureStep::kDaemonState, "无法读取 daemon.json，连接不到通知程序。"},
    {nativenotifier::ConfigureStep::kStart, "通知程序未能启动，或在接通之前就退出了（自检未通过）。"},
    {nativenotifier::ConfigureStep::kHandshake, "通知程序的应答与本构建不符。"},
    {nativenotifier::ConfigureStep::kNotifierFailed,
     "通知程序未能完成设置：它的快捷方式、桌面通知服务或状态文件不可用。"},
    {nativenotifier::ConfigureStep::kStateFile, "通知程序已退出，但状态文件没有记录这次更改。"},
}};

// The line that names why notifications could not be switched, when the failure says.
void WriteNotificationCause(std::ostream& err, const base::Error& error) {
  auto step = nativenotifier::FailedConfigureStep(error);
  if (!step.has_value()) return;
  if (*step == nativenotifier::ConfigureStep::kNotificationService) {
    err << "原因：" << platform::SystemNotificationWords().not_shown << "；通知不会显示。\n";
    return;
  }
  for (const NotificationCause& cause : kNotificationCauses) {
    if (cause.step == *step) err << "原因：" << cause.line << "\n";
  }
}

// Why a notification could not be shown while notifications are on, by the code of the notifier's
// step that refused it; any other code, or none, is the last row's. The identity entry and the
// refusal of the system are told in its own words (platform::SystemNotificationWords).
struct NotShownCause {
  std::string_view code;
  std::string_view line;
};
constexpr std::array<NotShownCause, 3> kNotShownCauses{{
    {nativenotifier::kCodePlatformRejected, "桌面通知服务没有接受这条通知。"},
    {nativenotifier::kCodeDeliveryUnconfirmed, "桌面通知服务没有确认显示这条通知。"},
    {"", "通知程序没有完成这次显示（未能启动，或没有应答）。"},
}};

std::string_view NotShownCode(const base::Error& cause) {
  const auto* not_shown = cause.As<watchdaemon::NotShown>();
  return not_shown != nullptr ? std::string_view(not_shown->code) : std::string_view();
}

std::string NotShownLine(std::string_view code) {
  const platform::NotificationWords& system = platform::SystemNotificationWords();
  if (code == nativenotifier::kCodeIdentityUnavailable) {
    return std::string(system.identity_entry) +
           "（或它的身份）不可用，可能已被删除或改动；先用 --disable-notifications 关闭，再次启用即可重建。";
  }
  if (code == nativenotifier::kCodePermissionUnavailable) return std::string(system.not_shown) + "。";
  for (const NotShownCause& row : kNotShownCauses) {
    if (row.code == code) return std::string(row.line);
  }
  return std::string(kNotShownCauses.back().line);
}

// The person's line of an event; a status without a line of its own is a stop, on standard error,
// with `typed` beside its action word where the situation says more than the next-step table.
void WriteEventText(std::ostream& out, std::ostream& err, const WatchResult& e, std::string_view typed) {
  if (e.status == "stopped" && e.next_action == "continue_watching") {
    // Stopped while publishing: what was being sent stays recorded beside the folder.
    out << "watch 已停止；未完成的自动同步会在下次启动 watch 时完成。\n";
  } else if (e.status == "stopped") {
    out << "watch 已安全停止。\n";
  } else if (e.status == "watching") {
    out << "正在监听产出物 " << e.artifact_slug << "，当前修订版 " << e.revision << "。\n";
  } else if (e.status == "published") {
    out << "产出物 " << e.artifact_slug << " 已自动同步到修订版 " << e.revision << "。\n";
  } else if (e.status == "notify_only") {
    out << "产出物 " << e.artifact_slug << " 当前为只读等待模式。\n";
  } else if (e.status == "deletion_confirmation_required") {
    out << "检测到 " << e.deletion_count << " 个删除，已暂停自动同步；下一步："
        << NextStepText(e.next_action, Command::kWatch) << "。\n";
  } else {
    err << "watch 已停止：" << e.status << "；下一步："
        << (typed.empty() ? NextStepText(e.next_action, Command::kWatch) : NextStepText(e.next_action, typed)) << "。\n";
    if (!e.cause.empty()) err << kDiagnosticPrefix << e.cause << "\n";
  }
  out.flush();
}

// A daemon failure's last line for a person, in its own words where it has them; `typed` in
// place of the next-step table's where the failure has none of its own.
void WriteDaemonFailureText(std::ostream& err, const DaemonFailure& failure, const base::Error& error,
                            std::string_view typed) {
  err << "watch 已停止：";
  if (!failure.happened.empty()) {
    err << failure.happened << "；下一步：" << failure.to_type;
    if (failure.error == &watchdaemon::kErrNotificationUnavailable) err << "；" << EnableAgainWhen(error);
    err << "。\n";
    return;
  }
  err << failure.status << "；下一步：";
  if (!failure.to_type.empty()) typed = failure.to_type;
  err << (typed.empty() ? NextStepText(failure.next_action, Command::kWatch) : NextStepText(failure.next_action, typed))
      << "。\n";
}

// One event: a JSON line with --json (its write failure answered), else the person's line, with
// `typed` as WriteEventText takes it.
bool WriteWatchEvent(std::ostream& out, std::ostream& err, bool json, const WatchResult& event,
                     std::string_view typed = {}) {
  if (json) return WriteJSONLine(out, watchdaemon::EncodeWatchResult(event));
  WriteEventText(out, err, event, typed);
  return true;
}

int WriteSingleWatchFailure(std::ostream& out, std::ostream& err, bool json, const WatchResult& failure,
                            std::string_view typed = {}) {
  if (!WriteWatchEvent(out, err, json, failure, typed)) err << kOutputFailed;
  return 1;
}

// Before a person's line of a folder the watch could not use: what stands at its path, when that
// is no folder; what to type then, for that line.
std::string SayWorkspaceCause(std::ostream& err, bool json, std::string_view status, const std::string& root) {
  if (json || (status != kUnavailable && status != "local_state_invalid")) return "";
  WorkspaceCause cause = WorkspacePathCause(root, Command::kWatch);
  if (!cause.detail.empty()) err << cause.detail << "\n";
  return std::move(cause.typed);
}

// After a person's last line of a watch the service gave no usable answer: why, as doctor finds
// it, when it can tell.
void SayUnansweredService(const base::Context& ctx, std::ostream& err, bool json, std::string_view status,
                          const std::string& server, const Config& config) {
  if (json || status != "server_unavailable") return;
  if (std::string cause = UnansweredServiceCause(ctx, server, config); !cause.empty()) {
    err << kDiagnosticPrefix << cause << "\n";
  }
}

// Writes the events of a run on `root` as they come, and what a person is told of notifications
// beside them. Called from the run's threads; the counts are read after the run has returned.
struct EventWriter {
  EventWriter(std::ostream& out, std::ostream& err, bool json, const std::string& root)
      : out(out), err(err), json(json), root(root) {}

  std::ostream& out;
  std::ostream& err;
  const bool json;
  const std::string& root;
  std::mutex mu;
  int written = 0;
  std::string last_status;
  bool failed = false;
  std::set<std::string, std::less<>> told_not_shown;  // the causes already told

  void Write(const WatchResult& event) {
    std::lock_guard lock(mu);
    if (failed) return;
    ++written;
    last_status = event.status;
    const std::string typed = SayWorkspaceCause(err, json, event.status, root);
    if (!WriteWatchEvent(out, err, json, event, typed)) failed = true;
  }

  // Notifications that were on are paused while the notifier fails its check: said before the
  // question that asks about them again. Nothing switched them off: with that notifier back, they
  // go on.
  void WentOff(const base::Error& cause) {
    std::lock_guard lock(mu);
    err << "原生通知已暂停：启用它们时核验过的通知程序现在未能通过核验；它恢复原样后通知会继续显示。\n";
    WriteNotificationCause(err, cause);
    err.flush();
  }

  // A notification not shown while notifications are on: each cause is told once.
  void NotShown(const base::Error& cause) {
    std::lock_guard lock(mu);
    const std::string line = NotShownLine(NotShownCode(cause));
    if (!told_not_shown.emplace(line).second) return;
    err << "原生通知未能显示：" << line << "\n";
    err.flush();
  }
};

// A daemon's failure as its result: the NDJSON event, or the person's lines (what went wrong
// first, where the words alone would point the wrong way, then the last line). Always 1.
int WriteDaemonFailure(std::ostream& out, std::ostream& err, bool json, const base::Error& error,
                       const std::string& root) {
  const DaemonFailure& failure = WatchDaemonFailure(error);
  if (json) return WriteSingleWatchFailure(out, err, json, WatchCLIResult(failure.status, failure.next_action));
  err << failure.explanation;
  WriteNotificationCause(err, error);
  // A failure that says what happened in its own words is not the folder's.
  const std::string typed = failure.explanation.empty() ? SayWorkspaceCause(err, json, failure.status, root) : "";
  WriteDaemonFailureText(err, failure, error, typed);
  return 1;
}

// The terminal's answers: the configured stream, else the process's standard input, whose wait
// the question's context ends. None (every question refused unasked) unless a person answers:
// a script's input, or --json, is never asked.
InputSource QuestionInput(const Config& config, bool json) {
  if (json || !config.stdin_is_terminal) return {};
  if (config.stdin_stream != nullptr) return StreamInput(*config.stdin_stream);
  return [](const base::Context& ctx, std::span<char> buffer) { return platform::ReadStdin(ctx, buffer); };
}

// `server` is where the daemon's exchanges go, to name why it got no answer.
int RunWatchDaemon(const base::Context& ctx, const std::string& root, const std::string& server, std::ostream& out,
                   std::ostream& err, bool json, const Config& config, InputSource input,
                   std::string_view notification_mode) {
  const std::shared_ptr<WatchDaemonRunner>& runner = config.watch_daemon_runner;
  if (runner == nullptr) {
    if (!json) err << "当前构建未配置 watch daemon；请安装包含 daemon 的版本。\n";
    return WriteSingleWatchFailure(out, err, json, WatchCLIResult(kUnavailable, kChooseSafeWorkspace));
  }
  auto confirmer = std::make_shared<TerminalRootConfirmer>(std::move(input), &err);
  watchdaemon::Request request;
  request.workspace_root = root;
  request.foreground = true;
  request.root_confirmer = confirmer;
  request.notification_mode = std::string(notification_mode);
  // Asked on this thread before the daemon registers; an interrupt ends the question.
  request.confirm_notifications = [confirmer, ctx] { return confirmer->ConfirmNotifications(ctx); };
  EventWriter events(out, err, json, root);
  // A person is told of notifications beside the events; NDJSON carries the events alone.
  if (!json) {
    request.notifications_went_off = [&events](const base::Error& cause) { events.WentOff(cause); };
    request.notification_not_shown = [&events](const base::Error& cause) { events.NotShown(cause); };
  }
  base::Status run = runner->Run(ctx, request, [&events](const watchdaemon::Status& status) { events.Write(status.watch); });
  if (events.failed) {
    err << kOutputFailed;
    return 1;
  }
  if (!run.ok() && run.error().Is(watchdaemon::kErrWatchEnded)) {
    // The watch's final result was the last event; the command ends as that result says.
    SayUnansweredService(ctx, err, json, events.last_status, server, config);
    return events.last_status == "stopped" ? 0 : 1;
  }
  if (!run.ok()) {
    const DaemonFailure& failure = WatchDaemonFailure(run.error());
    // The daemon's last event already said it.
    if (failure.status == events.last_status) {
      SayUnansweredService(ctx, err, json, events.last_status, server, config);
      return 1;
    }
    WriteDaemonFailure(out, err, json, run.error(), root);
    SayUnansweredService(ctx, err, json, failure.status, server, config);
    return 1;
  }
  if (notification_mode == "disable") {
    if (!json) {
      out << "notifications_disabled=true\n";
      return 0;
    }
    if (!WriteJSONLine(out, R"({"notifications_disabled":true})")) {
      err << "输出通知禁用结果失败\n";
      return 1;
    }
    return 0;
  }
  if (events.written > 0) return 0;
  if (!WriteWatchEvent(out, err, json, WatchCLIResult("stopped", "done"))) {
    err << kOutputFailed;
    return 1;
  }
  return 0;
}

int RunWatchBackground(const base::Context& ctx, const std::string& root, const std::string& server,
                       std::ostream& out, std::ostream& err, bool json,
                       const std::shared_ptr<WatchBackgroundLauncher>& launcher) {
  const WatchResult failure = WatchCLIResult(kUnavailable, kChooseSafeWorkspace);
  // The folder is not the matter: the watch runs in this terminal instead.
  constexpr std::string_view kForeground = "加上 --foreground，在当前终端里运行 watch";
  if (launcher == nullptr) {
    if (!json) err << "未配置操作系统后台服务管理器；请安装服务，或使用 --foreground 临时运行。\n";
    return WriteSingleWatchFailure(out, err, json, failure, kForeground);
  }
  if (!launcher->StartWatch(ctx, root, server).ok()) {
    if (!json) err << "后台服务管理器未接受 watch 启动请求；请检查服务，或使用 --foreground 临时运行。\n";
    return WriteSingleWatchFailure(out, err, json, failure, kForeground);
  }
  if (!json) out << "已请求后台服务管理器启动 watch daemon。\n";
  return 0;
}

// The workspace watch engine as the command's runner.
class EngineWatchRunner final : public WatchRunner {
 public:
  explicit EngineWatchRunner(std::unique_ptr<localsync::WatchEngine> engine) : engine_(std::move(engine)) {}
  WatchResult Watch(const base::Context& ctx, const watchdaemon::WatchRequest& request,
                    const watchdaemon::WatchEmitter& emit) override {
    return engine_->Watch(ctx, request, emit);
  }

 private:
  std::unique_ptr<localsync::WatchEngine> engine_;
};

// The watch engine over the stored login of this device, or why there is none, as the daemon
// would say it (an address it cannot use, no login, no engine).
base::Status BuildDefaultWatchRunner(const base::Context& ctx, const std::string& server, const Config& config,
                                     std::shared_ptr<WatchRunner>& runner) {
  auto origin = serverurl::Parse(server);
  // The watch sends the installation credential: never to a remote host in the clear.
  if (!origin.ok() || !serverurl::CarriesCredentialsSafely(*origin)) return base::Error(watchdaemon::kErrServerRefused);
  const base::Error login(watchdaemon::kErrAuthentication);
  if (config.credential_store == nullptr) return login;
  auto installation = credentialstore::LoadInstallationForCurrentDevice(ctx, *config.credential_store);
  if (!installation.ok()) return login;
  auto client = apiclient::Client::NewAuthenticated(*origin, config.http_client.value_or(apiclient::HTTPClient{}),
                                                    installation->credential);
  if (!client.ok()) return login;
  localsync::WatchEngineOptions options;
  options.server_origin = *origin;
  options.api = localsync::NewClientWatchAPI(std::move(client).value());
  options.credentials = config.credential_store;
  options.locks = config.lock_manager;
  options.clock = config.clock;
  auto engine = localsync::NewWatchEngine(std::move(options));
  if (!engine.ok()) return base::Error(watchdaemon::kErrInvalidConfiguration);
  runner = std::make_shared<EngineWatchRunner>(std::move(engine).value());
  return base::Ok();
}

int RunDirectWatch(const base::Context& ctx, const std::string& root, const std::string& server, std::ostream& out,
                   std::ostream& err, bool json, const Config& config) {
  std::shared_ptr<WatchRunner> runner = config.watch_runner;
  if (runner == nullptr) {
    base::Status built = BuildDefaultWatchRunner(ctx, server, config, runner);
    if (!built.ok()) return WriteDaemonFailure(out, err, json, built.error(), root);
  }
  EventWriter events(out, err, json, root);
  WatchResult final_result = runner->Watch(ctx, {root}, [&events](const WatchResult& event) { events.Write(event); });
  if (events.written == 0 && !events.failed) events.Write(final_result);
  if (events.failed) {
    err << kOutputFailed;
    return 1;
  }
  SayUnansweredService(ctx, err, json, final_result.status, server, config);
  return final_result.status == "stopped" ? 0 : 1;
}

}  // namespace

int RunWatch(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
             const Config& config) {
  std::string workspace;
  std::string server;
  bool json = false;
  bool foreground = false;
  bool enable_notifications = false;
  bool disable_notifications = false;
  FlagSet flags("watch");
  flags.Text("workspace", &workspace, "本地 workspace 目录，默认当前目录");
  flags.Text("server", &server, "Voraveva Server 地址");
  flags.Bool("json", &json, "以 NDJSON 输出稳定事件");
  flags.Bool("foreground", &foreground, "在当前进程前台运行用户级 watch daemon");
  flags.Bool("enable-notifications", &enable_notifications, "在前台显式启用并核验原生通知");
  flags.Bool("disable-notifications", &disable_notifications, "在前台清理并禁用原生通知");
  if (!flags.Parse(args, err)) return 2;
  if (((enable_notifications || disable_notifications) && !foreground) ||
      (enable_notifications && disable_notifications)) {
    err << "原生通知 enable/disable 只能在 --foreground 中二选一\n";
    return 2;
  }
  if (!ServerOverrideAllowed(server, config, err)) return 2;

  if (workspace.empty()) {
    auto cwd = platform::WorkingDirectory();
    if (!cwd.ok()) return WriteSingleWatchFailure(out, err, json, WatchCLIResult(kUnavailable, kChooseSafeWorkspace));
    workspace = *cwd;
  }
  if (foreground) {
    std::string_view mode = enable_notifications ? "enable" : disable_notifications ? "disable" : "";
    // The daemon speaks to the service it was configured with, which --server does not change.
    return RunWatchDaemon(ctx, workspace, LoginServerURL("", config), out, err, json, config,
                          QuestionInput(config, json), mode);
  }
  if (config.watch_daemon_runner != nullptr || config.watch_background_launcher != nullptr) {
    return RunWatchBackground(ctx, workspace, LoginServerURL(server, config), out, err, json,
                              config.watch_background_launcher);
  }
  return RunDirectWatch(ctx, workspace, LoginServerURL(server, config), out, err, json, config);
}

}  // namespace cli
