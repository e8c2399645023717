// A stand-in for the program's `watch --foreground` whose daemon asks the terminal both of its
// questions: the notification consent, then the root of a task. It reports the answers as one
// watch event, "watching" with the confirmed root as the artifact slug ("" when refused) and a
// revision of 1 when notifications were accepted. Like the program, it asks only when its input
// is a terminal, and writes through the same streams. Tests run it under a pseudo-terminal (a
// console under Wine) and through a pipe.

#include "cli/cli.h"
#include "platform/path_policy.h"
#include "platform/stdio.h"

namespace {

class AskingDaemon final : public cli::WatchDaemonRunner {
 public:
  base::Status Run(const base::Context& ctx, const watchdaemon::Request& request,
                   const watchdaemon::StatusEmitter& emit) override {
    watchdaemon::Status status;
    status.watch.status = "watching";
    status.watch.next_action = "none";
    status.watch.revision = request.confirm_notifications() ? 1 : 0;
    watchdaemon::RootConfirmationRequest question;
    question.identity.server_origin = "https://app.morvane.test";
    question.identity.team_id = *uuid::Parse("0b7f3c52-6d43-4c1e-9a59-5e2f0d7c8a11");
    question.identity.task_public_id = "t_AAAAAAAAAAAAAAAA";
    question.identity.user_id = *uuid::Parse("5d1c1f7e-2a64-4a7b-8f11-0c3f4a5b6c7d");
    question.identity.installation_id = *uuid::Parse("9e8d7c6b-5a49-4837-a625-140f1e2d3c4b");
    question.normalize_root = [](const std::string& root) -> base::Result<std::string> {
      return platform::NativePolicy().Clean(root);
    };
    auto root = request.root_confirmer->ConfirmRoot(ctx, question);
    if (root.ok()) status.watch.artifact_slug = *root;
    emit(status);
    return base::Ok();
  }
};

}  // namespace

int main() {
  cli::Config config;
  config.watch_daemon_runner = std::make_shared<AskingDaemon>();
  config.stdin_is_terminal = platform::StdinIsTerminal();
  return cli::Run(base::Context::Background(), {"watch", "--foreground", "--workspace", "/"}, platform::TextStdout(),
                  platform::TextStderr(), std::move(config));
}
