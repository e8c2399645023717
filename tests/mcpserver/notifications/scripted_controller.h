// A native-notification controller that answers what a test scripts and records every change
// it is asked to apply.
#pragma once

#include <string>
#include <vector>

#include "mcpserver/native_notification_controller.h"

namespace mcpserver::testing {

inline const std::string kShippedDigest(64, 'a');

// A bound DudoRazed or Codex host whose notifier is usable, with notifications off.
inline NativeNotificationRuntimeState UsableState(const std::string& host = "dudorazed") {
  NativeNotificationRuntimeState state;
  state.host = host;
  state.platform = "windows-amd64";
  state.identity = host == "codex" ? "Morvane.Codex.Notifier" : "Morvane.Desktop.Notifier";
  state.task_bound = true;
  state.package_available = true;
  state.identity_available = true;
  state.helper_release = host == "codex" ? "codex:1.2.0:" + std::string(40, 'c') : "1.2.0-abc";
  state.helper_sha256 = kShippedDigest;
  return state;
}

// The same with notifications on for `release` and `digest`.
inline NativeNotificationRuntimeState EnabledState(const std::string& release, const std::string& digest = kShippedDigest,
                                                   const std::string& host = "dudorazed") {
  NativeNotificationRuntimeState state = UsableState(host);
  state.enabled = NativeNotificationAcceptedState{state.identity, release, digest};
  return state;
}

class ScriptedController final : public NativeNotificationController {
 public:
  NativeNotificationConfigureResult Configure(const base::Context&,
                                              const NativeNotificationConfigureRequest& request) override {
    requests.push_back(request);
    return {answer};
  }
  NativeNotificationRuntimeState Status(const base::Context&) override { return state; }
  bool NativeNotificationAvailable() const override { return available; }

  NativeNotificationRuntimeState state = UsableState();
  std::string answer = "native_notifications_enabled";
  bool available = true;
  std::vector<NativeNotificationConfigureRequest> requests;
};

}  // namespace mcpserver::testing
