// The MCP server's root confirmer: hands the in-process daemon, once, the workspace root that a
// person has just approved in the browser, so that the next web launch of a task without a local
// binding binds that folder. Without an armed root every confirmation is refused and the daemon
// binds nothing.
//
// The newest approval wins: arming while another root is still armed replaces it, because the
// folder the person approved last is the one they expect the next launch to open. An armed root
// also lapses after a bounded lifetime, so an approval nobody used cannot bind a folder much
// later.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "watchdaemon/root_confirmation.h"

namespace mcpserver {

// How long an approved root stays armed when no launch takes it.
inline constexpr std::chrono::minutes kArmedRootLifetime{15};

class ApprovedRootConfirmer final : public watchdaemon::RootConfirmer {
 public:
  explicit ApprovedRootConfirmer(const base::Clock& clock = base::SystemClock(),
                                 std::chrono::nanoseconds lifetime = kArmedRootLifetime)
      : clock_(clock), lifetime_(lifetime) {}

  // Arms `root`, which must already be in normalised form (taskbinding::ValidateRoot accepts
  // it); otherwise fails with taskbinding::kErrInvalidArgument and leaves the armed root as it
  // was. Replaces a root that is still armed.
  base::Status Arm(const std::string& root);
  // Drops any armed root.
  void Clear();
  // The armed root, once: an invalid request is refused without consuming it; a valid one
  // consumes it whatever follows. Refusals are watchdaemon::kErrRootConfirmationRequired; a
  // context that ended after the root was taken gives the context's error.
  base::Result<std::string> ConfirmRoot(const base::Context& ctx,
                                        const watchdaemon::RootConfirmationRequest& request) override;

 private:
  const base::Clock& clock_;
  const std::chrono::nanoseconds lifetime_;
  std::mutex mu_;
  std::string root_;  // empty: nothing armed (a valid root never is)
  std::chrono::system_clock::time_point armed_until_{};
};

}  // namespace mcpserver
