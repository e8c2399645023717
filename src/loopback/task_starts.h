// The hosts being started, by task and host, so that launches of one task that come together
// start it once. A browser may send a launch again while the first is under way, and launches held
// up behind other clients are let through together; the root's lock would refuse each one after
// the first. Instead a launch that finds its task's start under way waits for it and is answered
// as it is.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "loopback/loopback.h"

namespace loopback {

class TaskStarts {
 public:
  // What a start came to: nothing when the host was started, else why it was refused (a refusal
  // reason of loopback.h).
  using Outcome = std::optional<std::string_view>;

  // `waiting`, when set, is told each time a launch finds its start under way and waits for it.
  explicit TaskStarts(std::function<void()> waiting = {}) : waiting_(std::move(waiting)) {}

  // Runs `start` for the task and host, or, while another call runs it for them, waits for that
  // one and answers its outcome. A start that failed once its own caller had gone (its context
  // ended) is not taken as the answer: a caller still waiting then runs a start of its own. A
  // caller whose context is cancelled while it waits is refused (kRejectLaunch); a deadline alone
  // does not wake a waiter (the endpoint's launches carry none).
  Outcome Run(const base::Context& ctx, const BindingKey& task, std::string_view host,
              const std::function<Outcome()>& start);

 private:
  struct Start {
    BindingKey task;
    std::string host;
    bool done = false;
    bool shared = false;  // its outcome answers those who waited for it
    Outcome outcome;
  };

  const std::function<void()> waiting_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Start>> under_way_;
};

}  // namespace loopback
