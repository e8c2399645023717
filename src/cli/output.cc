// How the commands write: one JSON object per line, a progress line redrawn in place, the cause
// of a folder they could not use, and where the credential records are.
#include "cli/commands.h"

#include "credentialstore/errors.h"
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

std::string MissingWorkspaceCause(const std::string& root) {
  auto entry = platform::Lstat(root);
  if (entry.ok() || !entry.error().Is(platform::kNotExist)) return "";
  std::string cause = "文件夹不存在：" + root;
  if (root.starts_with("~")) cause += "（写在 = 之后的 ~ 不会被 shell 展开）";
  return cause;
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
