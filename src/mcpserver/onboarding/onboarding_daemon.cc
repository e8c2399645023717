/*
 * Serves the onboarding coordinators from the shared in-process daemon lifecycle. Status, login
 * and waiting calls pass straight through, while arming a root also takes the lifecycle's
 * authorization mutex.
 */
#include "mcpserver/onboarding/onboarding_daemon.h"

#include <mutex>
#include <utility>

namespace mcpserver {
namespace {

class LifecycleDaemon final : public OnboardingDaemon {
 public:
  explicit LifecycleDaemon(std::shared_ptr<DaemonLifecycle> lifecycle) : lifecycle_(std::move(lifecycle)) {}

  DaemonRuntimeStatus Status() override { return lifecycle_->Status(); }
  DaemonRuntimeStatus CredentialAvailable() override { return lifecycle_->CredentialAvailable(); }

  RootArming AuthorizeRoot(const std::string& root) override {
    // Held until the return, so arming and the start request of one approval form one step for
    // other holders of this mutex.
    std::lock_guard lock(lifecycle_->authorization_mutex());
    DaemonLifecycle::RootAuthorization outcome = lifecycle_->AuthorizeRoot(root);
    // The arm error is reduced to a flag; its reason goes no further.
    return RootArming{outcome.daemon, !outcome.arm_error.has_value(), outcome.start_requested};
  }

  DaemonRuntimeStatus WaitUntilSettled(const base::Context& ctx, std::chrono::nanoseconds timeout) override {
    return lifecycle_->WaitUntilSettled(ctx, timeout);
  }

 private:
  std::shared_ptr<DaemonLifecycle> lifecycle_;
};

}  // namespace

std::shared_ptr<OnboardingDaemon> LifecycleOnboardingDaemon(std::shared_ptr<DaemonLifecycle> lifecycle) {
  // Without a lifecycle the daemon is null, which the workspace coordinator answers as
  // "server_unavailable".
  if (!lifecycle) return nullptr;
  return std::make_shared<LifecycleDaemon>(std::move(lifecycle));
}

}  // namespace mcpserver
