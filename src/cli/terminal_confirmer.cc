// Questions at the terminal and how their one-line answers are read.
#include "cli/terminal_confirmer.h"

#include <algorithm>
#include <string_view>

#include "platform/path_policy.h"
#include "unicode/unicode.h"
#include "watchdaemon/errors.h"

namespace cli {
namespace {

bool Accepted(std::string_view answer) {
  std::string word = unicode::ToLowerASCII(unicode::TrimSpace(answer));
  return word == "y" || word == "yes";
}

// The questions passed here may end without a line feed, so without the flush a buffered stream
// could hold one back while ReadLine waits.
void Ask(std::ostream& output, std::string_view question) {
  output << question;
  output.flush();
}

}  // namespace

InputSource StreamInput(std::istream& in) {
  // The stream is captured by reference and must outlive the returned source.
  return [&in](const base::Context& ctx, std::span<char> buffer) -> base::Result<std::size_t> {
    if (auto ended = ctx.Err()) return *ended;
    if (buffer.empty()) return std::size_t{0};
    char c = 0;
    if (in.get(c)) {
      buffer[0] = c;
      return std::size_t{1};
    }
    // A get() at the end of input sets both eofbit and failbit, so eof is tested first to tell a
    // plain end from a read error.
    if (in.eof()) return std::size_t{0};
    return base::Error::New("read standard input failed");
  };
}

// Callers hold mu_, because pending_ and input_ended_ change here without a lock of their own.
bool TerminalRootConfirmer::ReadLine(const base::Context& ctx, std::string& line) {
  for (;;) {
    // One read may bring several lines: from "/srv/a\ny\n" the first call returns "/srv/a" and
    // keeps "y\n", which answers the next question without another read.
    if (std::size_t end = pending_.find('\n'); end != std::string::npos) {
      line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    // The end of the input stays the end, as a closed stream's does: a terminal's Ctrl-D is
    // not read past by a later question.
    if (input_ended_) return false;
    char chunk[4096];
    auto n = input_(ctx, chunk);
    if (!n.ok() && ctx.Done()) Ask(*output_, "\n");
    // Only a zero-length read is remembered as the end; after a failed read, a later question
    // tries the input again.
    if (n.ok() && *n == 0) input_ended_ = true;
    if (!n.ok() || *n == 0) return false;
    pending_.append(chunk, *n);
  }
}

base::Result<std::string> TerminalRootConfirmer::ConfirmRoot(const base::Context& ctx,
                                                             const watchdaemon::RootConfirmationRequest& request) {
  const base::Error refused(watchdaemon::kErrRootConfirmationRequired);
  if (!input_ || output_ == nullptr || !request.Valid()) return refused;
  // Held across both questions, so no other thread's question comes between the path and its
  // confirmation.
  std::lock_guard lock(mu_);
  // Checked after locking, since the context may end while another question holds the mutex.
  if (ctx.Done()) return refused;
  const watchdaemon::VerifiedTaskIdentity& identity = request.identity;
  Ask(*output_, "服务：" + identity.server_origin + "\nTeam：" + identity.team_id.String() + "\n任务：" +
                    identity.task_public_id + "\n需要确认本地根目录。\n请输入绝对路径：");
  std::string typed;
  if (!ReadLine(ctx, typed)) return refused;
  // ReadLine cuts at the line feed alone, so a CRLF line still carries its carriage return, which
  // would become part of the path.
  if (typed.ends_with('\r')) typed.pop_back();
  const platform::PathPolicy& policy = platform::NativePolicy();
  if (typed.empty() || !policy.IsAbsolute(typed)) return refused;
  auto root = request.normalize_root(typed);
  // The normalised root must equal its own cleaned form, so what is shown and returned has one
  // spelling.
  if (!root.ok() || root->empty() || !policy.IsAbsolute(*root) || policy.Clean(*root) != *root) return refused;

  Ask(*output_, "规范化目录：" + *root + "\n确认绑定？[y/N] ");
  std::string answer;
  if (!ReadLine(ctx, answer) || !Accepted(answer)) return refused;
  // ReadLine can answer from pending_ without consulting the context, so it is checked again
  // before the root is handed over.
  if (ctx.Done()) return refused;
  return *root;
}

bool TerminalRootConfirmer::ConfirmNotifications(const base::Context& ctx) {
  if (!input_ || output_ == nullptr) return false;
  std::lock_guard lock(mu_);
  if (ctx.Done()) return false;
  Ask(*output_, "启用 Morvane 原生桌面通知？[y/N] ");
  std::string answer;
  return ReadLine(ctx, answer) && Accepted(answer);
}

}  // namespace cli
