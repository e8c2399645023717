/*
 * Runs native notification changes in two steps, so that what a person confirms is exactly what
 * gets applied. Inspect asks the controller for the current state and classifies it; Prepare
 * stores an operation with a token, an expiry, a snapshot of that state and a hash over them;
 * Commit finds the operation by token, checks choice, expiry and snapshot again, and then calls
 * Configure. An operation that got that far is consumed and its answer kept for repeated commits.
 * The stored operations and the last permission refusal are shared between calls and guarded by
 * mu_.
 */
#include "mcpserver/notifications/coordinator.h"

#include <algorithm>

#include "buildinfo/buildinfo.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "encoding/base64.h"
#include "jsonio/write.h"
#include "nativenotifier/identifiers.h"
#include "nativenotifier/profile.h"
#include "nativenotifier/release.h"
#include "timestamp/timestamp.h"

namespace mcpserver {
namespace {

constexpr std::string_view kStatusSchema = "morvane.native-notification-status/v1";
constexpr std::string_view kPrepareSchema = "morvane.native-notification-change-prepare/v1";
constexpr std::string_view kCommitSchema = "morvane.native-notification-change-commit/v1";

constexpr std::string_view kWindowsPlatform = "windows-amd64";
constexpr std::string_view kMacOSPlatform = "macos-universal";

struct ChangeRow {
  std::string_view change;
  std::string_view confirm_label;
  std::string_view success;  // the controller's answer when the change was applied
};
constexpr ChangeRow kChanges[] = {
    {"enable", "确认启用", "native_notifications_enabled"},
    {"update", "确认更新", "native_notifications_updated"},
    {"disable", "确认禁用", "native_notifications_disabled"},
};

const ChangeRow* FindChange(std::string_view change) {
  for (const ChangeRow& row : kChanges) {
    if (row.change == change) return &row;
  }
  return nullptr;
}

// Answers of the controller that a commit passes on besides the change's own success.
constexpr std::string_view kPassedOn[] = {"transport_unknown", "package_unavailable", "identity_unavailable",
                                          "permission_unavailable"};

// A success status doubles as its own next action, so "native_notifications_enabled" comes back
// unchanged. An unknown outcome asks for a fresh decision from the person, because the change may
// or may not have been applied. Refusals over identity or permission fall through to the last
// line.
std::string CommitNextAction(std::string_view status) {
  if (status.starts_with("native_notifications_")) return std::string(status);
  if (status == "transport_unknown") return "stop_for_fresh_user_intent";
  if (status == "package_unavailable") return "upgrade_client";
  return "stop_terminal";
}

bool KnownHost(std::string_view host) { return host == "dudorazed" || host == "codex"; }

std::string FormatTime(std::chrono::system_clock::time_point t) { return timestamp::Timestamp::FromSystem(t).Format(); }

void SetIfNotEmpty(mcp::Json& object, std::string_view key, const std::string& value) {
  if (!value.empty()) object.Set(std::string(key), mcp::Str(value));
}

// The keys prepare and commit outputs begin with: schema_version, status, next_action, host,
// then platform, identity and change when they are not empty.
mcp::Json ChangeOutputHead(std::string_view schema, const std::string& status, const std::string& next_action,
                           const std::string& host, const std::string& platform, const std::string& identity,
                           const std::string& change) {
  mcp::Json out = mcp::MakeObject({{"schema_version", mcp::Str(schema)},
                                   {"status", mcp::Str(status)},
                                   {"next_action", mcp::Str(next_action)},
                                   {"host", mcp::Str(host)}});
  SetIfNotEmpty(out, "platform", platform);
  SetIfNotEmpty(out, "identity", identity);
  SetIfNotEmpty(out, "change", change);
  return out;
}

// Copies what a confirmation depends on. The two availability flags are left out because
// classification has already turned them into a status. Without an accepted state the enabled
// fields stay empty, which also keeps them out of the confirmation hash.
NativeNotificationSnapshot SnapshotOf(const NativeNotificationRuntimeState& state) {
  NativeNotificationSnapshot s;
  s.host = state.host;
  s.platform = state.platform;
  s.identity = state.identity;
  s.task_bound = state.task_bound;
  s.helper_release = state.helper_release;
  s.helper_sha256 = state.helper_sha256;
  if (state.enabled.has_value()) {
    s.has_enabled = true;
    s.enabled_identity = state.enabled->identity;
    s.enabled_release = state.enabled->helper_release;
    s.enabled_sha256 = state.enabled->helper_sha256;
  }
  return s;
}

// The identity the host's notifier has on the platform; empty for any other platform.
std::string ProfileIdentity(const std::string& host, std::string_view platform) {
  // A host without a profile yields an empty identity, which classification reports as
  // identity_unavailable.
  auto profile = nativenotifier::ProfileForHost(host);
  if (!profile.ok()) return {};
  // The notifier this program starts carries the Windows-shaped identity on its own platform too.
  if (platform == kWindowsPlatform || platform == buildinfo::PlatformName()) return std::string(profile->windows_aumid);
  if (platform == kMacOSPlatform) return std::string(profile->macos_bundle_identifier);
  return {};
}

// X.Y.Z, then optionally "-" or "+", a letter or digit, and up to 58 of a-z, 0-9, "." and "-".
std::optional<std::string_view> DudoRazedVersionText(std::string_view release) {
  // Without a separator, end is npos and substr returns the whole text. "1.2.3-rc.1" gives
  // "1.2.3", while "1.2.3-" and "1.2.3-RC1" are refused. A second "+" is refused as well, since
  // the suffix check does not allow it.
  std::size_t end = release.find_first_of("-+");
  std::string_view version = release.substr(0, end);
  if (end != std::string_view::npos) {
    std::string_view suffix = release.substr(end + 1);
    auto lower_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    // The limit of 59 is the leading letter or digit plus the 58 characters that may follow. The
    // empty test must come first, because front() on an empty view is undefined.
    if (suffix.empty() || suffix.size() > 59 || !lower_alnum(suffix.front()) ||
        !std::all_of(suffix.begin(), suffix.end(), [&](char c) { return lower_alnum(c) || c == '.' || c == '-'; })) {
      return std::nullopt;
    }
  }
  return version;
}

}  // namespace

std::optional<NativeNotificationRelease> ParseNativeNotificationRelease(std::string_view release) {
  // The Codex form and its numbers are the notifier's own.
  if (release.starts_with("codex:")) {
    auto parsed = nativenotifier::ParseNotifierRelease(release);
    if (!parsed || parsed->family != "codex") return std::nullopt;
    return NativeNotificationRelease{"codex", parsed->numbers};
  }
  auto version = DudoRazedVersionText(release);
  if (!version) return std::nullopt;
  // Parsed as a bare general-form release, the version alone yields exactly its three numbers.
  auto parsed = nativenotifier::ParseNotifierRelease(*version);
  // The character check holds the version to digits and dots, so other text the notifier's parser
  // might accept does not pass as a plain version.
  if (!parsed || parsed->family != "dudorazed" || std::string_view(*version).find_first_not_of("0123456789.") !=
                                                       std::string_view::npos) {
    return std::nullopt;
  }
  return NativeNotificationRelease{"dudorazed", parsed->numbers};
}

// Returns 1 when current is newer, -1 when older, 0 for identical text, and nothing when the two
// have no order. The first differing number decides: "1.10.0" against "1.9.0" gives 1, since 10 is
// greater than 9. Parsing comes before the equality test, so two identical malformed strings give
// nothing rather than 0.
std::optional<int> CompareNativeNotificationRelease(std::string_view current, std::string_view previous) {
  auto a = ParseNativeNotificationRelease(current);
  auto b = ParseNativeNotificationRelease(previous);
  if (!a || !b || a->host_form != b->host_form) return std::nullopt;
  if (current == previous) return 0;
  for (std::size_t i = 0; i < a->numbers.size(); ++i) {
    if (a->numbers[i] != b->numbers[i]) return a->numbers[i] < b->numbers[i] ? -1 : 1;
  }
  // The numbers match but the texts differ, as with "1.2.3-a" and "1.2.3-b". Suffixes are not
  // ranked, so neither counts as newer, and classification does not offer an update between them.
  return std::nullopt;
}

// Drops the suffix for display, so "1.2.3-rc.1" becomes "1.2.3". An unparsable release gives an
// empty string, which the prepare output then omits.
std::string NativeNotificationBaseVersion(std::string_view release) {
  auto parsed = ParseNativeNotificationRelease(release);
  if (!parsed) return {};
  return std::to_string(parsed->numbers[0]) + "." + std::to_string(parsed->numbers[1]) + "." +
         std::to_string(parsed->numbers[2]);
}

// The checks run from the outside in: host and identity, then the shipped helper, then what was
// accepted earlier. The first failure decides the status, so later steps may rely on the earlier
// ones, for example on a shipped release that parses and has the host's form.
NativeNotificationClassification ClassifyNativeNotificationState(const std::string& host,
                                                                 const NativeNotificationRuntimeState& state) {
  const NativeNotificationClassification identity{"identity_unavailable", "stop_terminal"};
  const NativeNotificationClassification package{"package_unavailable", "upgrade_client"};
  if (state.host != host || !state.identity_available) return identity;
  if (!state.package_available) return package;
  std::string expected = ProfileIdentity(host, state.platform);
  if (expected.empty() || state.identity != expected) return identity;
  auto shipped = ParseNativeNotificationRelease(state.helper_release);
  if (!shipped || shipped->host_form != host || !nativenotifier::IsSha256Hex(state.helper_sha256)) return package;
  // Nothing accepted yet means the shipped helper can be enabled. The checks below all need an
  // accepted state.
  if (!state.enabled.has_value()) return {"disabled", "configure_native_notifications"};
  const NativeNotificationAcceptedState& enabled = *state.enabled;
  if (enabled.identity != state.identity) return identity;
  auto accepted = ParseNativeNotificationRelease(enabled.helper_release);
  if (!accepted || accepted->host_form != host || !nativenotifier::IsSha256Hex(enabled.helper_sha256)) return package;
  // The same release text must come with the same digest. A different digest under an unchanged
  // release is reported as a package problem, not as an update.
  if (enabled.helper_release == state.helper_release) {
    return enabled.helper_sha256 == state.helper_sha256 ? NativeNotificationClassification{"enabled", "done"} : package;
  }
  // An update is offered for a strictly newer helper alone. Shipped 1.3.0 over accepted 1.2.0
  // gives 1 and update_required; shipped 1.2.0 over accepted 1.3.0 gives -1 and falls to
  // package_unavailable, as do releases without an order.
  if (CompareNativeNotificationRelease(state.helper_release, enabled.helper_release) == 1) {
    return {"update_required", "configure_native_notifications"};
  }
  return package;
}

// Binds the person's choice to one token, one expiry and one state: a change in any hashed field
// gives a different hash. The record's keys and their order, the time format and the escaping are
// all part of the hashed text, so altering one of them alters every hash.
std::string NativeNotificationConfirmationHash(const std::string& change, const std::string& token,
                                               std::chrono::system_clock::time_point expires_at,
                                               const NativeNotificationSnapshot& snapshot) {
  mcp::Json record = mcp::MakeObject({{"host", mcp::Str(snapshot.host)},
                                      {"platform", mcp::Str(snapshot.platform)},
                                      {"identity", mcp::Str(snapshot.identity)},
                                      {"change", mcp::Str(change)},
                                      {"helper_release", mcp::Str(snapshot.helper_release)},
                                      {"helper_sha256", mcp::Str(snapshot.helper_sha256)}});
  SetIfNotEmpty(record, "enabled_identity", snapshot.enabled_identity);
  SetIfNotEmpty(record, "enabled_release", snapshot.enabled_release);
  SetIfNotEmpty(record, "enabled_sha256", snapshot.enabled_sha256);
  record.Set("operation_token", mcp::Str(token));
  record.Set("expires_at", mcp::Str(FormatTime(expires_at)));
  return crypto::Sha256Hex(jsonio::Write(record, jsonio::Escaping::kHtmlSafe));
}

// These are the characters of unpadded URL-safe Base64. An empty token fails the length test,
// which is how Prepare notices that token generation failed.
bool ValidNativeNotificationToken(std::string_view token) {
  return token.size() >= 3 && token.size() <= 256 && std::all_of(token.begin(), token.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
         });
}

std::string NewNativeNotificationOperationToken() {
  // 32 random bytes become 43 characters without padding, well inside the accepted length. On
  // failure the empty string stands in for an error.
  auto bytes = crypto::RandomBytes(32);
  if (!bytes.ok()) return {};
  return encoding::Base64Encode(*bytes, encoding::Base64Variant::kURLSafeUnpadded);
}

mcp::Json NativeNotificationStatusOutput::ToJson() const {
  mcp::Json out = mcp::MakeObject({{"schema_version", mcp::Str(kStatusSchema)}, {"status", mcp::Str(status)},
                                   {"host", mcp::Str(host)}});
  SetIfNotEmpty(out, "platform", platform);
  SetIfNotEmpty(out, "identity", identity);
  out.Set("next_action", mcp::Str(next_action));
  return out;
}

mcp::Json PrepareNativeNotificationChangeOutput::ToJson() const {
  mcp::Json out = ChangeOutputHead(kPrepareSchema, status, next_action, host, platform, identity, change);
  SetIfNotEmpty(out, "previous_version", previous_version);
  SetIfNotEmpty(out, "next_version", next_version);
  SetIfNotEmpty(out, "permission", permission);
  SetIfNotEmpty(out, "operation_token", operation_token);
  SetIfNotEmpty(out, "confirmation_hash", confirmation_hash);
  // Uses the same formatting as the hash, so the expiry shown and the expiry hashed are the same
  // text.
  if (expires_at.has_value()) out.Set("expires_at", mcp::Str(FormatTime(*expires_at)));
  if (!options.empty()) {
    mcp::Json list = mcp::Json::EmptyArray();
    for (const std::string& option : options) list.Append(mcp::Str(option));
    out.Set("options", std::move(list));
  }
  return out;
}

mcp::Json CommitNativeNotificationChangeOutput::ToJson() const {
  return ChangeOutputHead(kCommitSchema, status, next_action, host, platform, identity, change);
}

// Members are initialised in the order the class declares them, so controller_ has to be declared
// before available_, which reads it. Availability is asked once, here, and not again by the calls
// in this class. A missing controller counts as available so that Inspect can answer for it with
// upgrade_client. A clock passed in is held by pointer and must outlive the coordinator.
NativeNotificationCoordinator::NativeNotificationCoordinator(NativeNotificationCoordinatorConfig config)
    : host_(std::move(config.host)),
      resolve_workspace_(std::move(config.resolve_workspace)),
      controller_(std::move(config.controller)),
      available_(controller_ == nullptr || controller_->NativeNotificationAvailable()),
      clock_(config.clock != nullptr ? config.clock : &base::SystemClock()),
      new_token_(config.new_token ? std::move(config.new_token) : NewNativeNotificationOperationToken) {}

// Callers hold mu_, so a slow workspace check or controller call delays other calls that need the
// lock. The tests go from cheap to specific: host, workspace, controller, task binding, then
// classification. An early return leaves both versions empty.
NativeNotificationCoordinator::Inspection NativeNotificationCoordinator::Inspect(const base::Context& ctx) {
  if (!KnownHost(host_)) return {{}, "identity_unavailable", "stop_terminal", "", ""};
  Inspection inspection;
  inspection.state.host = host_;
  if (!resolve_workspace_ || !resolve_workspace_(ctx)) {
    inspection.status = "workspace_authorization_required";
    inspection.next_action = "begin_workspace_authorization";
    return inspection;
  }
  if (controller_ == nullptr) {
    inspection.state.task_bound = true;
    inspection.status = "package_unavailable";
    inspection.next_action = "upgrade_client";
    return inspection;
  }
  // Replaces the whole state, including the host set above. Classification therefore compares the
  // host the controller reports with host_.
  inspection.state = controller_->Status(ctx);
  if (!inspection.state.task_bound) {
    inspection.status = "task_binding_required";
    inspection.next_action = "open_workbench";
    return inspection;
  }
  NativeNotificationClassification classified = ClassifyNativeNotificationState(host_, inspection.state);
  inspection.status = classified.status;
  inspection.next_action = classified.next_action;
  if (inspection.state.enabled.has_value()) {
    inspection.previous_version = NativeNotificationBaseVersion(inspection.state.enabled->helper_release);
  }
  inspection.next_version = NativeNotificationBaseVersion(inspection.state.helper_release);
  return inspection;
}

// Expects mu_ to be held. Expired operations are marked but kept, so a late commit can still be
// told that its confirmation expired rather than that it was not found.
void NativeNotificationCoordinator::PruneOperations() {
  const auto now = Now();
  for (auto& [token, operation] : operations_) {
    // The comparison is strict, so an operation is still valid at the exact moment of its expiry.
    // Commit uses the same boundary.
    if (operation.state == OperationState::kPending && operation.expires_at < now) operation.state = OperationState::kExpired;
  }
  while (operation_order_.size() > kMaxNativeNotificationOperations) {
    // Evicts the oldest operation that is no longer pending, and the oldest of all when every one
    // is pending. The lookup with at() throws for an unknown token, so the map and the order list
    // must hold the same tokens.
    auto evicted = std::find_if(operation_order_.begin(), operation_order_.end(), [this](const std::string& token) {
      return operations_.at(token).state != OperationState::kPending;
    });
    if (evicted == operation_order_.end()) evicted = operation_order_.begin();
    // The map entry goes first because the key is read through the iterator, which the next erase
    // invalidates.
    operations_.erase(*evicted);
    operation_order_.erase(evicted);
  }
}

NativeNotificationStatusOutput NativeNotificationCoordinator::Status(const base::Context& ctx) {
  if (!available_) return {"package_unavailable", host_, "", "", "stop_terminal"};
  std::lock_guard lock(mu_);
  Inspection inspection = Inspect(ctx);
  const std::string& status = inspection.status;
  // A remembered permission refusal replaces the three statuses under which a change could be
  // made. Other statuses, such as a missing workspace, still show through, because they have to be
  // resolved first.
  if (!permission_status_.empty() && (status == "disabled" || status == "enabled" || status == "update_required")) {
    inspection.status = permission_status_;
    inspection.next_action = "stop_terminal";
  }
  return {inspection.status, host_, inspection.state.platform, inspection.state.identity, inspection.next_action};
}

PrepareNativeNotificationChangeOutput NativeNotificationCoordinator::Prepare(const base::Context& ctx,
                                                                            const std::string& change) {
  const ChangeRow* row = FindChange(change);
  PrepareNativeNotificationChangeOutput out;
  out.host = host_;
  out.change = change;
  // An unknown change passes this test even when notifications are unavailable, so it is answered
  // as invalid_request below.
  if (!available_ && row != nullptr) {
    out.status = "package_unavailable";
    out.next_action = "stop_terminal";
    return out;
  }
  std::lock_guard lock(mu_);
  if (row == nullptr) {
    out.status = "invalid_request";
    out.next_action = "stop_for_fresh_user_intent";
    return out;
  }
  Inspection inspection = Inspect(ctx);
  out.platform = inspection.state.platform;
  out.identity = inspection.state.identity;
  out.previous_version = inspection.previous_version;
  out.next_version = inspection.next_version;
  const std::string& status = inspection.status;
  // Enabling needs "disabled" and updating needs "update_required". Disabling works from "enabled"
  // and also from "update_required", so a person can turn notifications off without updating
  // first.
  bool allowed = (change == "enable" && status == "disabled") || (change == "update" && status == "update_required") ||
                 (change == "disable" && inspection.state.enabled.has_value() &&
                  (status == "enabled" || status == "update_required"));
  if (!allowed) {
    // Asking to enable what is already enabled contradicts the state and becomes invalid_request.
    // Asking to enable under update_required is answered with that status and its own next action,
    // which tells the agent what is possible instead.
    bool contradicts = status == "enabled" || status == "disabled";
    out.status = contradicts ? "invalid_request" : status;
    out.next_action = contradicts ? "stop_for_fresh_user_intent" : inspection.next_action;
    return out;
  }
  // A newly prepared change is a fresh attempt, so the earlier permission refusal no longer
  // colours Status.
  permission_status_.clear();
  auto unavailable = [&out] {
    out.status = "service_unavailable";
    out.next_action = "stop_terminal";
    return out;
  };
  std::string token = new_token_();
  if (!ValidNativeNotificationToken(token)) return unavailable();
  const auto expires_at = Now() + kNativeNotificationOperationLifetime;
  NativeNotificationSnapshot snapshot = SnapshotOf(inspection.state);
  std::string hash = NativeNotificationConfirmationHash(change, token, expires_at, snapshot);
  // A repeated token would overwrite a stored operation and enter the order list twice, breaking
  // the match between the two. Leaving here also keeps an earlier pending operation usable, since
  // superseding comes afterwards.
  if (hash.empty() || operations_.contains(token)) return unavailable();
  // At most one operation stays pending, so an older card cannot be confirmed once a newer change
  // has been prepared.
  for (auto& [existing, operation] : operations_) {
    if (operation.state == OperationState::kPending) operation.state = OperationState::kSuperseded;
  }
  operations_[token] = Operation{change, token, hash, expires_at, snapshot, OperationState::kPending, {}};
  // Recorded before pruning so that the new operation counts towards the limit. Being pending and
  // last in the list, it is the last candidate for eviction.
  operation_order_.push_back(token);
  PruneOperations();

  out.status = "prepared";
  out.next_action = "confirm_native_notification_change";
  out.permission = "unknown_until_confirmed_commit";
  out.operation_token = token;
  out.confirmation_hash = hash;
  out.expires_at = expires_at;
  out.options = {std::string(row->confirm_label), "取消", "其他补充"};
  return out;
}

// Ends the operation and stores the answer with it. The same commit sent again gets this answer
// back and does not reach Configure a second time.
CommitNativeNotificationChangeOutput NativeNotificationCoordinator::Consume(Operation& operation,
                                                                           CommitNativeNotificationChangeOutput out) {
  operation.state = OperationState::kConsumed;
  operation.result = out;
  return out;
}

CommitNativeNotificationChangeOutput NativeNotificationCoordinator::Commit(const base::Context& ctx,
                                                                          const std::string& change,
                                                                          const std::string& operation_token,
                                                                          const std::string& confirmation_hash) {
  CommitNativeNotificationChangeOutput out;
  out.host = host_;
  out.change = change;
  auto answer = [&out](std::string_view status, std::string_view next_action) {
    out.status = std::string(status);
    out.next_action = std::string(next_action);
    return out;
  };
  if (!available_) return answer("package_unavailable", "stop_terminal");
  std::lock_guard lock(mu_);
  auto found = operations_.find(operation_token);
  if (found == operations_.end()) return answer("operation_not_found", "stop_for_fresh_user_intent");
  Operation& operation = found->second;
  out.platform = operation.snapshot.platform;
  out.identity = operation.snapshot.identity;
  // Both the change and the hash must match, so a valid token alone is not enough to commit.
  const bool same_choice = change == operation.change && confirmation_hash == operation.confirmation_hash;
  switch (operation.state) {
    case OperationState::kConsumed:
      // A retry with the same choice gets the stored answer, even after the expiry time has
      // passed.
      if (same_choice) return operation.result;
      return answer("confirmation_choice_mismatch", "stop_for_fresh_user_intent");
    case OperationState::kSuperseded:
      return answer("operation_superseded", "stop_for_fresh_user_intent");
    case OperationState::kPending:
    case OperationState::kExpired:
      break;
  }
  // A wrong choice does not use up the operation. It stays pending, and a commit with the right
  // values can still succeed until it expires.
  if (!same_choice) return answer("confirmation_choice_mismatch", "stop_for_fresh_user_intent");
  // Checks the clock as well as the state, because pruning runs in Prepare and may not have marked
  // this operation yet.
  if (operation.state == OperationState::kExpired || Now() > operation.expires_at) {
    operation.state = OperationState::kExpired;
    return answer("confirmation_expired", "stop_for_fresh_user_intent");
  }

  // The state may have changed between prepare and confirmation, so it is read again. From here on
  // each outcome consumes the operation, and another attempt needs a new prepare.
  Inspection inspection = Inspect(ctx);
  if (inspection.status == "identity_unavailable") return Consume(operation, answer("identity_unavailable", "stop_terminal"));
  if (inspection.status == "package_unavailable") return Consume(operation, answer("package_unavailable", "upgrade_client"));
  // If, for instance, the shipped helper changed after the person saw the card, the consent no
  // longer describes what would be applied.
  if (!(SnapshotOf(inspection.state) == operation.snapshot)) {
    return Consume(operation, answer("operation_superseded", "stop_for_fresh_user_intent"));
  }
  if (controller_ == nullptr) return Consume(operation, answer("package_unavailable", "upgrade_client"));

  const NativeNotificationSnapshot& s = operation.snapshot;
  // The request is built from the snapshot, so the controller is asked for what was confirmed. The
  // final true is foreground_consent, which the matching choice above has established.
  NativeNotificationConfigureRequest request{s.host, operation.change, s.platform, s.identity, s.helper_release,
                                             s.helper_sha256, std::nullopt, true};
  if (s.has_enabled) request.previous = NativeNotificationAcceptedState{s.enabled_identity, s.enabled_release, s.enabled_sha256};
  std::string status = controller_->Configure(ctx, request).status;
  const ChangeRow* row = FindChange(operation.change);
  bool passed_on = std::find(std::begin(kPassedOn), std::end(kPassedOn), status) != std::end(kPassedOn);
  // Accepts the success status of this very change or one of the passed-on answers. If an enable
  // is answered with "native_notifications_disabled", the outcome becomes transport_unknown, and
  // the remembered permission status stays as it was.
  if (!(row != nullptr && status == row->success) && !passed_on) status = "transport_unknown";
  if (status == "permission_unavailable") {
    // Remembered for Status, which shows it until an allowed change is prepared or a change
    // succeeds.
    permission_status_ = status;
  } else if (status.starts_with("native_notifications_")) {
    permission_status_.clear();
  }
  return Consume(operation, answer(status, CommitNextAction(status)));
}

}  // namespace mcpserver
