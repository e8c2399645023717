// Records of an artifact's exclusive edit lease: the lease and the proof of holding it, the lease
// status seen from one workspace, and lease requests with the reservations an accepted request
// sets aside. Wire keys are listed next to each record, in wire order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "timestamp/timestamp.h"
#include "uuid/uuid.h"

namespace apiclient {

// The lease seen from one workspace.
enum class LeaseStatusState { kHeld, kIdle, kHeldElsewhere };
std::string_view WireText(LeaseStatusState state);
std::optional<LeaseStatusState> ParseLeaseStatusState(std::string_view text);

// Answer keys: "status", "lease_epoch", "expires_at" (null exactly when idle); read strictly.
struct LeaseStatus {
  LeaseStatusState state = LeaseStatusState::kIdle;
  std::int64_t lease_epoch = 0;
  std::optional<timestamp::Timestamp> expires_at;  // in UTC

  bool operator==(const LeaseStatus&) const = default;
};

// Answer of acquire and heartbeat, keys: "lease_id", "lease_epoch", "expires_at". The client
// fills only id, epoch, expiry and the answer's time.
struct Lease {
  uuid::UUID id;
  uuid::UUID artifact_id;
  uuid::UUID holder_id;
  uuid::UUID workspace_id;
  std::int64_t epoch = 0;
  timestamp::Timestamp expires_at;  // with the offset received
  // The service's own time when it answered (its Date header, whole seconds), so a holder can
  // tell how long the lease lasts whatever its own clock says; none when the header is missing
  // or does not parse.
  std::optional<timestamp::Timestamp> answered_at;
};

// The proof of holding a lease. Body keys: "workspace_id", "lease_id", "lease_epoch".
struct LeaseCondition {
  uuid::UUID workspace_id;
  uuid::UUID lease_id;
  std::int64_t lease_epoch = 0;
};

enum class LeaseRequestStatus { kPending, kExpired, kAccepted, kDeclined, kCancelled };
std::string_view WireText(LeaseRequestStatus status);
std::optional<LeaseRequestStatus> ParseLeaseRequestStatus(std::string_view text);

// Keys: "request_id", "status", "observed_lease_epoch", "expires_at", "resolved_at",
// "cancel_reason".
struct LeaseRequest {
  std::string public_id;  // "lr_" and 22 base64url characters
  LeaseRequestStatus status = LeaseRequestStatus::kPending;
  std::int64_t observed_epoch = 0;
  timestamp::Timestamp expires_at;
  std::optional<timestamp::Timestamp> resolved_at;
  std::optional<std::string> cancel_reason;
};

// Keys: "user_id", "display_name".
struct LeaseRequester {
  uuid::UUID user_id;
  std::string display_name;
};

enum class LeaseReservationStatus { kPending, kExpired, kConsumed, kCancelled };
std::string_view WireText(LeaseReservationStatus status);
std::optional<LeaseReservationStatus> ParseLeaseReservationStatus(std::string_view text);

// Keys: "reservation_id", "status", "source_epoch", "expires_at", "resolved_at", "cancel_reason".
struct LeaseReservation {
  std::string public_id;  // "rs_" and 22 base64url characters
  LeaseReservationStatus status = LeaseReservationStatus::kPending;
  std::int64_t source_epoch = 0;
  timestamp::Timestamp expires_at;
  std::optional<timestamp::Timestamp> resolved_at;
  std::optional<std::string> cancel_reason;
};

// The reservation keys, then "consumed_lease_id", "consumed_lease_epoch" (present exactly when
// consumed).
struct LeaseReservationView {
  LeaseReservation reservation;
  std::optional<uuid::UUID> consumed_lease_id;
  std::optional<std::int64_t> consumed_lease_epoch;
};

// A lease request as its requester reads it. Keys: "request_id", "status",
// "observed_lease_epoch", "requester", "expires_at", "resolved_at", "cancel_reason",
// "can_accept", "can_decline", "can_cancel", "reservation" (present exactly when accepted).
struct LeaseRequestView {
  LeaseRequest request;
  LeaseRequester requester;
  bool can_accept = false;
  bool can_decline = false;
  bool can_cancel = false;
  std::optional<LeaseReservationView> reservation;
};

}  // namespace apiclient
