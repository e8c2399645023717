// The terminal's answers to the watch daemon's questions: which local folder belongs to a task
// seen for the first time, and whether native notifications may be switched on. Questions go to
// standard error (never mixed with events on standard output) and each answer is one line of
// standard input; "y" or "yes" in any letter case, with any white space around it, accepts, and
// anything else (an empty line, or input closed before a line feed) refuses.
#pragma once

#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "watchdaemon/root_confirmation.h"

namespace cli {

class TerminalRootConfirmer final : public watchdaemon::RootConfirmer {
 public:
  // Either stream may be null: every question is then refused.
  TerminalRootConfirmer(std::istream* reader, std::ostream* output) : reader_(reader), output_(output) {}

  // Asks for the task's root as an absolute path, shows it normalised and asks to confirm it.
  // The root only when both answers were given and accepted while `ctx` lived; every refusal is
  // kErrRootConfirmationRequired. A typed path that is not absolute is refused as typed, before
  // the normaliser could read it against this process's working directory.
  base::Result<std::string> ConfirmRoot(const base::Context& ctx,
                                        const watchdaemon::RootConfirmationRequest& request) override;
  bool ConfirmNotifications();

 private:
  // One question at a time: launch requests may ask from several threads at once.
  std::mutex mu_;
  std::istream* const reader_;
  std::ostream* const output_;
};

}  // namespace cli
