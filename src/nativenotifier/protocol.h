// The messages of the notifier pipe protocol "morvane.native-notifier-ipc/v1" and their rules.
// One session per notifier process: the client writes `hello`, the notifier answers
// `hello_ack`, the client writes one `show` (answered by one `show_result`) or one `configure`
// (never answered: the client judges it by the notifier's exit and the state file). Messages
// are compact JSON with their keys in the order of the records below; optional keys are left
// out when empty. Both programs read and write them only through this file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"

namespace nativenotifier {

inline constexpr std::string_view kProtocolSchema = "morvane.native-notifier-ipc/v1";
inline constexpr std::int64_t kProtocolVersion = 1;
// The receiver's limit for `hello` and `hello_ack`.
inline constexpr std::size_t kMaxHelloBytes = 1024;

// Proofs of a displayed notification. Only the history proof counts as delivered.
inline constexpr std::string_view kProofPlatformHistory = "platform-history";
inline constexpr std::string_view kProofPlatformAction = "platform-action";

// Result codes of a show; the notifier sends some, the client makes others (never on the wire).
inline constexpr std::string_view kCodeInvalidRequest = "invalid_request";
inline constexpr std::string_view kCodeInvalidTarget = "invalid_target";
inline constexpr std::string_view kCodeIdentityUnavailable = "identity_unavailable";
inline constexpr std::string_view kCodePermissionUnavailable = "permission_unavailable";
inline constexpr std::string_view kCodePlatformRejected = "platform_rejected";
inline constexpr std::string_view kCodeDeliveryUnconfirmed = "delivery_unconfirmed";
inline constexpr std::string_view kCodeVersionMismatch = "version_mismatch";
inline constexpr std::string_view kCodeTimeout = "timeout";
inline constexpr std::string_view kCodeShuttingDown = "shutting_down";

bool ValidErrorCode(std::string_view code);

// A configure request has no reply: its outcome is the notifier's exit and the state file. The
// exit status of a switch-on refused because the desktop would not show the notifier's
// notifications (no notification service, or the system's setting keeps them off); every other
// failure exits 1.
inline constexpr int kExitNotificationsNotShown = 3;

// Keys: schema, type, protocol, daemon_release, helper_release, helper_sha256, boot_id,
// app_origin.
struct Hello {
  std::string schema{kProtocolSchema};
  std::string type{"hello"};
  std::int64_t protocol = kProtocolVersion;
  std::string daemon_release;
  std::string helper_release;
  std::string helper_sha256;
  std::string boot_id;
  std::string app_origin;
  friend bool operator==(const Hello&, const Hello&) = default;
};

// Keys: schema, type, protocol, helper_release, helper_sha256, identity, boot_id.
struct HelloAck {
  std::string schema{kProtocolSchema};
  std::string type{"hello_ack"};
  std::int64_t protocol = kProtocolVersion;
  std::string helper_release;
  std::string helper_sha256;
  std::string identity;
  std::string boot_id;
  friend bool operator==(const HelloAck&, const HelloAck&) = default;
};

// Keys: schema, type, request_id, enabled, foreground_consent.
struct ConfigureRequest {
  std::string schema{kProtocolSchema};
  std::string type{"configure"};
  std::string request_id;
  bool enabled = false;
  bool foreground_consent = false;
  friend bool operator==(const ConfigureRequest&, const ConfigureRequest&) = default;
};

// Keys: schema, type, request_id, template, aggregate_count (optional), target.
struct ShowRequest {
  std::string schema{kProtocolSchema};
  std::string type{"show"};
  std::string request_id;
  std::string template_name;
  std::optional<std::int64_t> aggregate_count;
  std::string target;
  friend bool operator==(const ShowRequest&, const ShowRequest&) = default;
};

// Keys: schema, type, request_id, displayed, proof (optional), error (optional).
struct ShowResult {
  std::string schema{kProtocolSchema};
  std::string type{"show_result"};
  std::string request_id;
  bool displayed = false;
  std::string proof;
  std::string error;
  friend bool operator==(const ShowResult&, const ShowResult&) = default;
};

using Message = std::variant<Hello, HelloAck, ConfigureRequest, ShowRequest, ShowResult>;

// A show's answer together with its failure: a show that failed still has a result to report.
struct ShowOutcome {
  ShowResult result;
  std::optional<base::Error> error;
};

// Each record's rules; kErrInvalidMessage when one fails.
base::Status ValidateMessage(const Message& message);

// The payload of a valid message, 1 to 4096 bytes; kErrInvalidMessage otherwise.
base::Result<std::string> EncodeMessage(const Message& message);

// One strictly shaped message of a known type with only its own keys, passing its rules;
// `hello` and `hello_ack` at most 1024 bytes. Every failure is kErrInvalidMessage.
base::Result<Message> DecodeMessage(std::string_view data);

// The not-displayed answer to a request: `request_id` copied, `displayed` false, `error` the code.
ShowResult NotDisplayed(std::string_view request_id, std::string_view code);

}  // namespace nativenotifier
