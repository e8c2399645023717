// Questions at the terminal and how their one-line answers are read.
#include "cli/terminal_confirmer.h"

#include <algorithm>
#include <string_view>

#include "platform/path_policy.h"
#include "unicode/unicode.h"
#include "watchdaemon/errors.h"

namespace cli {
namespace {

// One line without its line feed; false on a read error or input that ends before a line feed.
bool ReadLine(std::istream& in, std::string& line) {
  return static_cast<bool>(std::getline(in, line)) && !in.eof();
}

bool Accepted(std::string_view answer) {
  std::string word = unicode::ToLowerASCII(unicode::TrimSpace(answer));
  return word == "y" || word == "yes";
}

void Ask(std::ostream& output, std::string_view question) {
  output << question;
  output.flush();
}

}  // namespace

base::Result<std::string> TerminalRootConfirmer::ConfirmRoot(const base::Context& ctx,
                                                             const watchdaemon::RootConfirmationRequest& request) {
  const base::Error refused(watchdaemon::kErrRootConfirmationRequired);
  if (reader_ == nullptr || output_ == nullptr || !request.Valid()) return refused;
  std::lock_guard lock(mu_);
  if (ctx.Done()) return refused;
  const watchdaemon::VerifiedTaskIdentity& identity = request.identity;
  Ask(*output_, "服务：" + identity.server_origin + "\nTeam：" + identity.team_id.String() + "\n任务：" +
                    identity.task_public_id + "\n需要确认本地根目录。\n请输入绝对路径：");
  std::string typed;
  if (!ReadLine(*reader_, typed)) return refused;
  if (typed.ends_with('\r')) typed.pop_back();
  const platform::PathPolicy& policy = platform::NativePolicy();
  if (typed.empty() || !policy.IsAbsolute(typed)) return refused;
  auto root = request.normalize_root(typed);
  if (!root.ok() || root->empty() || !policy.IsAbsolute(*root) || policy.Clean(*root) != *root) return refused;

  Ask(*output_, "规范化目录：" + *root + "\n确认绑定？[y/N] ");
  std::string answer;
  if (!ReadLine(*reader_, answer) || !Accepted(answer)) return refused;
  if (ctx.Done()) return refused;
  return *root;
}

bool TerminalRootConfirmer::ConfirmNotifications() {
  if (reader_ == nullptr || output_ == nullptr) return false;
  std::lock_guard lock(mu_);
  Ask(*output_, "启用 Morvane 原生桌面通知？[y/N] ");
  std::string answer;
  return ReadLine(*reader_, answer) && Accepted(answer);
}

}  // namespace cli
