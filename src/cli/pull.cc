// `pull`: brings the latest revision of an artifact into a local folder (made first when only its
// parent exists) through the journaled pull engine (which locks the folder, backs up what it
// overwrites and recovers an interrupted pull), built from the stored login unless a runner was
// configured, and prints its result; at a terminal a line shows the files and bytes arrived
// meanwhile.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>

#include "apiclient/client.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "jsonio/write.h"
#include "localsync/control.h"
#include "localsync/pull_api_client.h"
#include "platform/error.h"
#include "platform/file_info.h"
#include "platform/fs.h"
#include "serverurl/serverurl.h"

namespace cli {
namespace {

using localsync::NextAction;
using localsync::PullStatus;

class EnginePullRunner final : public PullRunner {
 public:
  explicit EnginePullRunner(std::unique_ptr<localsync::Engine> engine) : engine_(std::move(engine)) {}
  localsync::Result Pull(const base::Context& ctx, const localsync::PullRequest& request) override {
    return engine_->Pull(ctx, request);
  }

 private:
  std::unique_ptr<localsync::Engine> engine_;
};

constexpr std::string_view kPulling = "正在安全拉取产出物…";

// The unit sizes are shown in, chosen by the revision's whole size.
struct SizeUnit {
  const char* name;
  std::int64_t bytes;
};

SizeUnit UnitFor(std::int64_t total) {
  static constexpr SizeUnit kUnits[] = {{"GiB", std::int64_t{1} << 30}, {"MiB", 1 << 20}, {"KiB", 1 << 10}};
  for (const SizeUnit& unit : kUnits) {
    if (total >= unit.bytes) return unit;
  }
  return {"B", 1};
}

// Whole bytes, or one decimal of a larger unit.
std::string InUnit(std::int64_t bytes, SizeUnit unit) {
  if (unit.bytes == 1) return std::to_string(bytes);
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / static_cast<double>(unit.bytes));
  return text;
}

// The pull's line at the terminal: files and bytes arrived of the revision's, redrawn as each file
// arrives and at every mebibyte within one.
class PullProgressLine final : public localsync::PullProgress {
 public:
  PullProgressLine(std::ostream& err, bool enabled) : line_(err, enabled) {}

  void Show() {
    std::lock_guard lock(mu_);
    line_.Show(kPulling);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    line_.Clear();
  }

  void Started(std::int64_t files, std::int64_t bytes) override {
    std::lock_guard lock(mu_);
    total_files_ = files;
    total_bytes_ = bytes;
    files_ = 0;
    bytes_ = 0;
    Draw();
  }
  void Received(std::int64_t bytes) override {
    std::lock_guard lock(mu_);
    std::int64_t before = bytes_ / kStep;
    bytes_ += bytes;
    if (bytes_ / kStep != before) Draw();
  }
  void FileDone() override {
    std::lock_guard lock(mu_);
    ++files_;
    Draw();
  }

 private:
  static constexpr std::int64_t kStep = 1 << 20;

  void Draw() {
    SizeUnit unit = UnitFor(total_bytes_);
    line_.Show(std::string(kPulling) + " " + std::to_string(files_) + "/" + std::to_string(total_files_) + " 个文件，" +
               InUnit(std::min(bytes_, total_bytes_), unit) + "/" + InUnit(total_bytes_, unit) + " " + unit.name);
  }

  std::mutex mu_;  // guards everything below
  TerminalProgress line_;
  std::int64_t total_files_ = 0, total_bytes_ = 0, files_ = 0, bytes_ = 0;
};

// The engine over the stored login of this device, its exchanges through `http`; an empty result
// when `runner` was set.
localsync::Result BuildDefaultPullRunner(const base::Context& ctx, const std::string& server, const Config& config,
                                         const apiclient::HTTPClient& http,
                                         std::shared_ptr<localsync::PullProgress> progress,
                                         std::shared_ptr<PullRunner>& runner) {
  auto origin = serverurl::Parse(server);
  // The pull sends the installation credential: never to a remote host in the clear.
  if (!origin.ok() || !serverurl::CarriesCredentialsSafely(*origin)) {
    return localsync::Failure(PullStatus::kTargetUnavailable, NextAction::kChooseArtifact);
  }
  const localsync::Result login = localsync::Failure(PullStatus::kAuthenticationRequired, NextAction::kBeginLogin);
  if (config.credential_store == nullptr) return login;
  auto installation = credentialstore::LoadInstallationForCurrentDevice(ctx, *config.credential_store);
  if (!installation.ok()) return login;
  auto client = apiclient::Client::NewAuthenticated(*origin, http, installation->credential);
  if (!client.ok()) return login;
  std::shared_ptr<localsync::BindingStore> bindings = config.binding_store;
  if (bindings == nullptr) {
    auto opened = localsync::NewDefaultBindingStore(config.getenv);
    if (!opened.ok()) return localsync::Failure(PullStatus::kLocalStateInvalid, NextAction::kRepairLocalState);
    bindings = std::move(opened).value();
  }
  auto secrets = credentialstore::AsOperationSecretStore(config.credential_store);
  if (secrets == nullptr) return localsync::Failure(PullStatus::kRecoveryRequired, NextAction::kRecoverWorkspace);

  localsync::EngineOptions options;
  options.server_origin = *origin;
  options.api = localsync::NewClientPullAPI(std::move(client).value(), std::move(progress));
  options.credentials = config.credential_store;
  options.secrets = std::move(secrets);
  options.bindings = std::move(bindings);
  options.locks = config.lock_manager;
  options.device_name = config.device_name;
  options.allow_m2_binding = true;
  auto engine = localsync::NewEngine(std::move(options));
  if (!engine.ok()) return localsync::Failure(PullStatus::kWorkspaceControlUnavailable, NextAction::kChooseSafeWorkspace);
  runner = std::make_shared<EnginePullRunner>(std::move(engine).value());
  return localsync::Succeeded();
}

// What the command says beside the engine's result.
struct PullNotes {
  // The pull replaced the folder this process was started in: the shell that started it is
  // left in a folder that exists no more, and must enter the new one.
  bool working_directory_replaced = false;
  // Why the pull could not be made, when the command can tell: what stands at the folder's path
  // (WorkspacePathCause), the engine's own cause, or why the service gave no usable answer.
  std::string cause;
  // What to type next, where the next-step table's words would lead back to what was typed.
  std::string typed;
};

// Where the address of the service cannot carry the pull: a person's own --server (or
// RIZIZIRU_ZEZ_AZA) names it, never the artifact.
constexpr std::string_view kOtherServer = "用 --server 换一个有效的 Voraveva Server 地址，远程服务须用 https";

constexpr std::string_view kReenterWorkingDirectory = "当前目录已被替换，请重新进入（cd .）。\n";

// Every place the operation kept something, when there is more than one.
void WriteBackups(jsonio::Writer& w, const localsync::Result& r) {
  if (r.backups.empty()) return;
  w.Key("backups").BeginArray();
  for (const std::string& place : r.backups) w.String(place);
  w.EndArray();
}

// The lines that name where the person's replaced or kept content is: each place, or the one.
void WriteBackupLines(std::ostream& out, const localsync::Result& r) {
  if (r.backups.empty()) {
    if (!r.backup.empty()) out << "原本地内容备份：" << r.backup << "\n";
    return;
  }
  for (const std::string& place : r.backups) out << "原本地内容备份：" << place << "\n";
}

// Success: every key but "room_url" (with the cause, when the folder's access could not all be
// carried); any other outcome: the schema, status and next action (with the places a given-up
// operation kept what it found, and the cause of a refusal). Either carries
// "working_directory_replaced": true when that happened.
std::string EncodePullResult(const localsync::Result& r, bool pulled, const PullNotes& notes) {
  jsonio::Writer w(jsonio::Escaping::kHtmlSafe);
  w.BeginObject().Key("schema_version").String(r.schema_version).Key("status").String(StatusText(r.status));
  if (pulled) {
    w.Key("artifact_slug").String(r.artifact_slug)
        .Key("revision").Int(r.revision)
        .Key("manifest_hash").String(r.manifest_hash)
        .Key("file_count").Int(r.file_count)
        .Key("total_bytes").Int(r.total_bytes)
        .Key("backup").String(r.backup);
    WriteBackups(w, r);
  } else if (!r.backup.empty()) {
    // A pull given up over an unreadable journal kept what it found there.
    w.Key("backup").String(r.backup);
    WriteBackups(w, r);
  }
  if (!r.cause.empty()) w.Key("cause").String(r.cause);
  if (notes.working_directory_replaced) w.Key("working_directory_replaced").Bool(true);
  w.Key("next_action").String(NextActionText(r.next_action)).EndObject();
  auto json = std::move(w).Finish();
  return json.ok() ? *json : std::string();
}

int WritePullResult(std::ostream& out, std::ostream& err, bool json, const localsync::Result& result,
                    const PullNotes& notes = {}) {
  const bool pulled = result.status == PullStatus::kPulled;
  // An artifact without a revision yet: the pull is over, with nothing to bring.
  const bool nothing = result.status == PullStatus::kUpToDate;
  if (json) {
    if (!WriteJSONLine(out, EncodePullResult(result, pulled, notes))) {
      err << "输出 pull 结果失败\n";
      return 1;
    }
  } else if (nothing) {
    out << "产出物 " << result.artifact_slug << " 还没有任何修订版，没有需要拉取的内容。\n";
  } else {
    std::ostream& text = pulled ? out : err;
    if (pulled) {
      out << "产出物 " << result.artifact_slug << " 已安全拉取到修订版 " << result.revision << "。\n";
    } else {
      const std::string_view action = NextActionText(result.next_action);
      err << "pull 未完成：" << StatusText(result.status) << "；下一步："
          << (notes.typed.empty() ? NextStepText(action, Command::kPull) : NextStepText(action, notes.typed)) << "\n";
    }
    WriteBackupLines(text, result);
    if (notes.working_directory_replaced) text << kReenterWorkingDirectory;
  }
  if (!notes.cause.empty()) err << kDiagnosticPrefix << notes.cause << "\n";
  return pulled || nothing ? 0 : 1;
}

// The folder this process was started in, when it is the workspace to pull: its identity, to
// tell afterwards whether the pull put another folder in its place.
std::optional<platform::FileIdentity> WorkingDirectoryIfWorkspace(const std::string& workspace) {
  auto cwd = platform::WorkingDirectory();
  if (!cwd.ok()) return std::nullopt;
  auto here = platform::Stat(*cwd);
  auto folder = platform::Stat(workspace);
  if (!here.ok() || !folder.ok() || !platform::SameFile(*here, *folder)) return std::nullopt;
  return here->identity;
}

bool Replaced(const std::string& workspace, const std::optional<platform::FileIdentity>& before) {
  if (!before) return false;
  auto now = platform::Stat(workspace);
  return !now.ok() || now->identity != *before;
}

// An interrupt of the process ends the engine's next exchange or step, which then answers as for a
// service it could not reach: the person stopped the pull, and what it had begun the next run of
// the same command finishes.
bool StoppedByInterrupt(const base::Context& ctx, const localsync::Result& result) {
  return ctx.Done() && result.status == PullStatus::kServerUnavailable;
}

int WritePullStopped(std::ostream& out, std::ostream& err, bool json, const PullNotes& notes) {
  if (!json) {
    err << "pull 已停止；再次运行同一条 artifact pull 命令即可完成。\n";
    if (notes.working_directory_replaced) err << kReenterWorkingDirectory;
    return 1;
  }
  jsonio::Writer w(jsonio::Escaping::kHtmlSafe);
  w.BeginObject()
      .Key("schema_version").String(localsync::kPullResultSchema)
      .Key("status").String("stopped");
  if (notes.working_directory_replaced) w.Key("working_directory_replaced").Bool(true);
  w.Key("next_action").String(NextActionText(NextAction::kRetryPull)).EndObject();
  auto line = std::move(w).Finish();
  if (!line.ok() || !WriteJSONLine(out, *line)) err << "输出 pull 结果失败\n";
  return 1;
}

// A folder named for the pull that does not exist yet, in a folder that does, is made as `mkdir`
// makes one (a person's folder, not a private one), so that the pull goes into it as into any
// empty folder. One whose parent is missing too is left for the pull to refuse, naming it. The
// folder made, when one was.
std::optional<platform::FileIdentity> MakeMissingFolder(const std::string& workspace) {
  auto entry = platform::Lstat(workspace);
  if (entry.ok() || !entry.error().Is(platform::kNotExist)) return std::nullopt;
  // Made or not, the pull answers for what it then finds there.
  if (!platform::Mkdir(workspace, platform::DefaultCreationMode(platform::FileType::kDirectory)).ok()) {
    return std::nullopt;
  }
  auto made = platform::Lstat(workspace);
  if (!made.ok()) return std::nullopt;
  return made->identity;
}

// A pull that did not happen takes back the folder it made, while that is still the empty folder
// it was and nothing of an operation waits beside it (an interrupted pull's next run needs the
// folder where the operation left it).
void RemoveMadeFolder(const std::string& workspace, const std::optional<platform::FileIdentity>& made) {
  if (!made) return;
  auto now = platform::Lstat(workspace);
  if (!now.ok() || !platform::IsRealDirectory(*now) || now->identity != *made) return;
  auto control = localsync::ResolveControl(workspace);
  if (!control.ok()) return;
  auto pending = platform::Lstat(control->path);
  if (pending.ok() || !pending.error().Is(platform::kNotExist)) return;
  // Refused when anything is in it by now, which then stays the person's.
  base::ConsumeError(platform::RemoveDir(workspace));
}

}  // namespace

int RunPull(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const Config& config) {
  std::string workspace;
  std::string artifact;
  bool force = false;
  std::string server;
  bool json = false;
  FlagSet flags("pull");
  flags.Text("workspace", &workspace, "本地 workspace 目录，默认当前目录");
  flags.Text("artifact", &artifact, "首次 pull 的产出物 slug");
  flags.Bool("force", &force, "确认覆盖本地业务文件并创建备份");
  flags.Text("server", &server, "Voraveva Server 地址");
  flags.Bool("json", &json, "以 JSON 输出稳定结果");
  if (!flags.Parse(args, err)) return 2;
  if (!ServerOverrideAllowed(server, config, err)) return 2;

  if (workspace.empty()) {
    auto cwd = platform::WorkingDirectory();
    if (!cwd.ok()) {
      return WritePullResult(out, err, json, localsync::Failure(PullStatus::kWorkspaceControlUnavailable,
                                                                NextAction::kChooseSafeWorkspace));
    }
    workspace = *cwd;
  }
  auto progress = std::make_shared<PullProgressLine>(err, config.stderr_is_terminal && !json);
  const std::string address = LoginServerURL(server, config);
  apiclient::HTTPClient http = config.http_client.value_or(apiclient::HTTPClient{});
  auto answers = std::make_shared<AnswerRecorder>(http.transport);
  http.transport = answers;
  std::shared_ptr<PullRunner> runner = config.pull_runner;
  if (runner == nullptr) {
    localsync::Result failed = BuildDefaultPullRunner(ctx, address, config, http, progress, runner);
    if (!failed.empty()) {
      PullNotes notes;
      if (failed.status == PullStatus::kTargetUnavailable) notes.typed = kOtherServer;
      return WritePullResult(out, err, json, failed, notes);
    }
  }
  const std::optional<platform::FileIdentity> working_directory = WorkingDirectoryIfWorkspace(workspace);
  const std::optional<platform::FileIdentity> made = MakeMissingFolder(workspace);
  progress->Show();
  localsync::Result result = runner->Pull(ctx, {workspace, artifact, force, std::nullopt});
  progress->Clear();
  PullNotes notes;
  notes.working_directory_replaced = Replaced(workspace, working_directory);
  if (result.status == PullStatus::kWorkspaceControlUnavailable || result.status == PullStatus::kLocalStateInvalid) {
    WorkspaceCause folder = WorkspacePathCause(workspace, Command::kPull);
    notes.cause = std::move(folder.detail);
    notes.typed = std::move(folder.typed);
  }
  if (result.status == PullStatus::kTargetUnavailable) notes.typed = ChooseArtifactStep(artifact, result.artifact_slug);
  if (result.status != PullStatus::kPulled && result.status != PullStatus::kUpToDate) RemoveMadeFolder(workspace, made);
  if (StoppedByInterrupt(ctx, result)) return WritePullStopped(out, err, json, notes);
  if (result.status == PullStatus::kServerUnavailable) {
    notes.cause = UnansweredServiceCause(ctx, address, config);
    // The service answers its health check, but not the pull's own requests.
    if (notes.cause.empty() && !answers->Last().empty()) {
      notes.cause = answers->Last() + "（" + serverurl::ForDisplay(address) + "）";
    }
  }
  if (notes.cause.empty()) notes.cause = result.cause;
  return WritePullResult(out, err, json, result, notes);
}

}  // namespace cli
