// The two words every tool answer carries: its status and the next action the agent follows.
// Failure tables of the tool families are rows of these.
#pragma once

#include <string_view>

namespace mcpserver {

struct Words {
  std::string_view status;
  std::string_view next_action;
  // Beside a status that a credential store stopped the call with: which cause
  // (credential_answers.h). Empty for every other answer.
  std::string_view failure_code = {};

  friend bool operator==(const Words&, const Words&) = default;
};

// Answers that several tool families give alike.
inline constexpr Words kLogin{"authentication_required", "begin_login"};
inline constexpr Words kRetryable{"retryable", "retry_later"};
inline constexpr Words kRecoveryRequired{"recovery_required", "recover_workspace"};
inline constexpr Words kControlUnavailable{"workspace_control_unavailable", "choose_safe_workspace"};
inline constexpr Words kLocalStateInvalid{"local_state_invalid", "repair_local_state"};
inline constexpr Words kAccessLost{"access_lost", "choose_artifact"};
inline constexpr Words kWorkspaceInvalid{"workspace_invalid", "choose_workspace"};
inline constexpr Words kIntegrityFailed{"integrity_failed", "retry_sync"};
// Another operation or another program holds the folder or a file in it for now.
inline constexpr Words kWorkspaceBusy{"workspace_busy", "retry_later"};

}  // namespace mcpserver
