// What the device login and the workspace authorization need of the in-process daemon
// lifecycle: its status, the start after a login, arming the approved root (with the start that
// may follow) and the bounded wait for a start to settle. The lifecycle serves it through
// LifecycleOnboardingDaemon; tests hand in their own.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "mcpserver/daemon/lifecycle.h"
#include "mcpserver/daemon/status.h"

namespace mcpserver {

class OnboardingDaemon {
 public:
  virtual ~OnboardingDaemon() = default;

  virtual DaemonRuntimeStatus Status() = 0;
  // A login stored a credential: starts a daemon that waited for one; answers the status.
  virtual DaemonRuntimeStatus CredentialAvailable() = 0;

  struct RootArming {
    DaemonRuntimeStatus daemon;
    bool armed = false;            // the root is armed for the next launch
    bool start_requested = false;  // a start was asked for; wait for it to settle
  };
  // A workspace authorization was approved: arms `root` (already normalised) for the next web
  // launch and starts a daemon that waited for a binding. Takes the lifecycle's authorization
  // lock around both; the caller holds no lock of its own meanwhile.
  virtual RootArming AuthorizeRoot(const std::string& root) = 0;

  // The status once it is no longer "starting", or when `timeout` passed or `ctx` ended.
  virtual DaemonRuntimeStatus WaitUntilSettled(const base::Context& ctx, std::chrono::nanoseconds timeout) = 0;
};

// The process's lifecycle as the onboarding coordinators see it.
std::shared_ptr<OnboardingDaemon> LifecycleOnboardingDaemon(std::shared_ptr<DaemonLifecycle> lifecycle);

}  // namespace mcpserver
