// The terminal's answers to the watch daemon's questions: which local folder belongs to a task
// seen for the first time, and whether native notifications may be switched on. Questions go to
// standard error (never mixed with events on standard output) and each answer is one line of
// standard input; "y" or "yes" in any letter case, with any white space around it, accepts, and
// anything else (an empty line, or input closed before a line feed) refuses. A question whose
// context ends while it waits for its answer is refused at once: an interrupt never waits for a
// line to be typed.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <span>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "watchdaemon/root_confirmation.h"

namespace cli {

// Where the answers come from: up to `buffer.size()` bytes as they arrive, 0 at the end of the
// input; the wait ends with the context's error when the context ends first.
using InputSource = std::function<base::Result<std::size_t>(const base::Context& ctx, std::span<char> buffer)>;

// A stream as the source of answers, read a byte at a time so that nothing past an answer is
// taken from it. Its reads cannot be cut short; the context is looked at before each.
InputSource StreamInput(std::istream& in);

class TerminalRootConfirmer final : public watchdaemon::RootConfirmer {
 public:
  // Without an input or an output every question is refused unasked.
  TerminalRootConfirmer(InputSource input, std::ostream* output) : input_(std::move(input)), output_(output) {}
  TerminalRootConfirmer(std::istream* reader, std::ostream* output)
      : TerminalRootConfirmer(reader != nullptr ? StreamInput(*reader) : InputSource(), output) {}

  // Asks for the task's root as an absolute path, shows it normalised and asks to confirm it.
  // The root only when both answers were given and accepted while `ctx` lived; every refusal is
  // kErrRootConfirmationRequired. A typed path that is not absolute is refused as typed, before
  // the normaliser could read it against this process's working directory.
  base::Result<std::string> ConfirmRoot(const base::Context& ctx,
                                        const watchdaemon::RootConfirmationRequest& request) override;
  // Whether the person accepted before `ctx` ended.
  bool ConfirmNotifications(const base::Context& ctx);

 private:
  // One line without its line feed; false when the input ends before a line feed, fails, or
  // `ctx` ends first (the question's line is then ended, so what follows starts a line).
  bool ReadLine(const base::Context& ctx, std::string& line);

  // One question at a time: launch requests may ask from several threads at once. Also guards
  // what was read past the last answer.
  std::mutex mu_;
  const InputSource input_;
  std::ostream* const output_;
  std::string pending_;
  bool input_ended_ = false;
};

}  // namespace cli
