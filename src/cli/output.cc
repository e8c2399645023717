// How the commands write: one JSON object per line, a progress line redrawn in place, the cause
// of a folder they could not use, and where the credential records are.
#include <array>
#include <string_view>

#include "cli/commands.h"
#include "credentialstore/errors.h"
#include "localsync/folder_path.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/session_bus.h"

namespace cli {

std::string CredentialPlacementLine(const credentialstore::Placement& placement, bool just_saved) {
  if (placement.kind != credentialstore::BackendKind::kFiles || !placement.secret_service_answers) return "";
  if (placement.secret_service_refusal.has_value()) {
    return "桌面的 Secret Service 未能保存登录（多半是没有已解锁的密钥环），登录已改存在仅本人可读的文件中：" +
           placement.directory + "；此后本用户的每个程序都从这里读取登录。";
  }
  return std::string(just_saved ? "登录" : "本机凭据") + "保存在仅本人可读的文件中：" + placement.directory +
         "（本用户的凭据已选定存放在这里，不放入桌面的 Secret Service）。";
}

std::string CredentialStoreCause(const base::Error& error) {
  if (error.Is(platform::kBusUnanswered)) {
    // The innermost error says which bus and how long it was given.
    const base::Error* detail = &error;
    while (detail->cause() != nullptr) detail = detail->cause();
    return "本用户的登录保存在桌面的 Secret Service 中，但会话总线没有应答（" + detail->message() +
           "）：它的 dbus-daemon 可能已停止或挂起。请确认桌面会话在运行，或让 DBUS_SESSION_BUS_ADDRESS "
           "指向本用户在运行的会话总线，然后重试。";
  }
  if (error.Is(credentialstore::kErrStoreUnreachable)) {
    return "本用户的登录保存在桌面的 Secret Service 中，但本进程连不到它：没有会话总线，或总线上没有 Secret "
           "Service。请在桌面会话中运行，或设置 DBUS_SESSION_BUS_ADDRESS 指向本用户的会话总线。";
  }
  if (error.Is(credentialstore::kErrStoreLocked)) {
    return "本用户的登录保存在桌面的 Secret Service 中，但它的“登录”密钥环已锁定，本会话无法解锁：请在桌面的“密码和密钥”"
           "设置中解锁“登录”密钥环；没有桌面时，运行 gnome-keyring-daemon --replace --unlock，输入登录密码后按 "
           "Ctrl-D。然后重试。";
  }
  // A credential folder others may change, or a record file that is not the user's own: the
  // check's own words name the entry and why, so the person knows what to remove or close.
  if (error.Is(credentialstore::kErrInvalid) || error.Is(platform::kPermission)) return error.message();
  return "";
}

std::string CredentialStoreName(const Config& config) {
  if (config.credential_placement) {
    if (auto placement = config.credential_placement(); placement.ok()) {
      switch (placement->kind) {
        case credentialstore::BackendKind::kSecretService:
          return "桌面的 Secret Service";
        case credentialstore::BackendKind::kFiles:
          return "仅本人可读的凭据文件";
        case credentialstore::BackendKind::kCredentialManager:
          return "Windows Credential Manager";
      }
    }
  }
  return "本机凭据存储";
}

namespace {

using localsync::FolderPathKind;

// What a person is told of a path that holds no folder to use: the cause, around the path it names
// (the path given, or the folder that would hold it), and what to type after each command. A
// missing parent is told with the command that makes it.
struct FolderPathStep {
  FolderPathKind kind;
  std::string_view before;
  std::string_view after;
  std::string_view after_pull;
  std::string_view after_watch;
};

constexpr std::string_view kOtherFolder = "用 --workspace 换一个新的或空的文件夹";
constexpr std::string_view kPulledFolder = "用 --workspace 换一个已拉取产出物的文件夹";
constexpr std::string_view kPullHere = "用同一个 --workspace 和 --artifact a_… 运行 artifact pull，把产出物拉取到这里";

constexpr std::array<FolderPathStep, 5> kFolderPathSteps{{
    {FolderPathKind::kMissing, "文件夹不存在：", "", "先建好这个文件夹，或用 --workspace 换一个已有的文件夹", kPullHere},
    {FolderPathKind::kParentNotFolder, "", " 是文件，不是文件夹", "用 --workspace 换一个文件夹", kPulledFolder},
    {FolderPathKind::kFile, "", " 是文件，不是文件夹", kOtherFolder, kPulledFolder},
    {FolderPathKind::kDanglingLink, "", " 是符号链接，它指向的位置不存在", kOtherFolder, kPulledFolder},
    {FolderPathKind::kLinkToOther, "", " 是符号链接，它指向的不是文件夹", kOtherFolder, kPulledFolder},
}};

}  // namespace

WorkspaceCause WorkspacePathCause(const std::string& root, Command command) {
  const localsync::FolderPath found = localsync::LookAtFolderPath(root);
  const bool missing = found.kind == FolderPathKind::kMissing || found.kind == FolderPathKind::kParentMissing;
  if (missing && root.starts_with("~")) {
    return {"文件夹不存在：" + root + "（写在 = 之后的 ~ 不会被 shell 展开）", "用 --workspace 写出文件夹的完整路径再运行"};
  }
  if (found.kind == FolderPathKind::kParentMissing) {
    const std::string make = "先建好上级文件夹：" + platform::MakeDirectoriesCommand(found.parent);
    return {"上级文件夹不存在：" + found.parent,
            make + (command == Command::kPull ? "，再次运行同一条命令"
                                              : "，再用同一个 --workspace 和 --artifact a_… 运行 artifact pull")};
  }
  for (const FolderPathStep& step : kFolderPathSteps) {
    if (step.kind != found.kind) continue;
    const std::string& named = found.parent.empty() ? root : found.parent;
    return {std::string(step.before) + named + std::string(step.after),
            std::string(command == Command::kPull ? step.after_pull : step.after_watch)};
  }
  return {};
}

bool WriteJSONLine(std::ostream& out, std::string_view json) {
  out << json << '\n';
  out.flush();
  return static_cast<bool>(out);
}

void TerminalProgress::Show(std::string_view text) {
  if (!enabled_) return;
  // Back to the start of the line, the text, then erase whatever a longer earlier text left.
  err_ << '\r' << text << "\x1b[K";
  err_.flush();
  shown_ = true;
}

void TerminalProgress::Clear() {
  if (!shown_) return;
  err_ << "\r\x1b[K";
  err_.flush();
  shown_ = false;
}

}  // namespace cli
