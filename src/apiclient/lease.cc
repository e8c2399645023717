// Edit lease endpoints: the lease status of a workspace, acquire, heartbeat and release, and the
// lease requests a would-be editor sends to the holder. Every answer but the lease status is read
// leniently; each is converted into the lease model with its consistency rules.
#include <array>
#include <utility>

#include "apiclient/artifact_rules.h"
#include "apiclient/client.h"
#include "apiclient/identifiers.h"
#include "apiclient/readers.h"
#include "apiclient/wire_table.h"
#include "encoding/percent.h"
#include "jsonio/object_reader.h"
#include "unicode/unicode.h"
#include "unicode/unicode.h"

namespace apiclient {
namespace {

using internal::kMaxPublishResponseBytes;
using internal::TextOf;
using internal::ValueOf;
using internal::WireTable;
using timestamp::Timestamp;

// Sends the edit lease requests and turns each answer into the lease model, refusing values that
// contradict one another. Public calls check their slug, send the request, compare the status with
// the one success code they accept, and then decode. Plain field structs first receive the raw
// JSON members; the Convert functions parse them and apply the rules that tie status, times,
// reasons and epochs together. The tables below map enum values to wire text in both directions,
// so decoding and WireText share one list.
constexpr WireTable<LeaseStatusState, 3> kStatusStates = {{
    {LeaseStatusState::kHeld, "held"}, {LeaseStatusState::kIdle, "idle"}, {LeaseStatusState::kHeldElsewhere, "held_elsewhere"}}};
constexpr WireTable<LeaseRequestStatus, 5> kRequestStatuses = {{{LeaseRequestStatus::kPending, "pending"},
                                                            {LeaseRequestStatus::kExpired, "expired"},
                                                            {LeaseRequestStatus::kAccepted, "accepted"},
                                                            {LeaseRequestStatus::kDeclined, "declined"},
                                                            {LeaseRequestStatus::kCancelled, "cancelled"}}};
constexpr WireTable<LeaseReservationStatus, 4> kReservationStatuses = {{{LeaseReservationStatus::kPending, "pending"},
                                                                    {LeaseReservationStatus::kExpired, "expired"},
                                                                    {LeaseReservationStatus::kConsumed, "consumed"},
                                                                    {LeaseReservationStatus::kCancelled, "cancelled"}}};
// Together with the list below, this closes the set of cancel reasons: a reason outside the
// matching list makes the whole answer invalid. The two lists differ, so "epoch_changed" is
// accepted for a reservation but not for a request.
constexpr std::array<std::string_view, 2> kRequestCancelReasons = {"authorization_lost", "artifact_deleted"};
constexpr std::array<std::string_view, 4> kReservationCancelReasons = {"epoch_changed", "artifact_deleted",
                                                                      "takeover_replaced", "authorization_lost"};

const char* kRequestInput = "invalid lease request input";
const char* kRequestResponse = "invalid lease request response";
const char* kQueryResponse = "invalid lease request query response";
const char* kReservationResponse = "invalid lease reservation response";
const char* kReservationQueryResponse = "invalid lease reservation query response";

// The comparison is exact, including case. The list is a template parameter because the two reason
// arrays have different sizes and therefore different types.
bool OneOf(std::string_view text, const auto& list) {
  for (auto item : list) {
    if (item == text) return true;
  }
  return false;
}

// Non-empty after trimming white space, valid UTF-8, no NUL.
bool ValidDisplayName(std::string_view name) {
  return unicode::ValidUTF8(name) && name.find('\0') == std::string_view::npos &&
         !unicode::TrimSpace(name).empty();
}

// An optional time: absent or null gives none; any other text must parse.
bool ParseOptionalTime(const std::optional<std::string>& text, std::optional<Timestamp>& out) {
  // False means only that text was present and did not parse. When there is no text, `out` keeps
  // the value it had, which is none for the freshly built records passed in here.
  if (!text) return true;
  auto parsed = Timestamp::Parse(*text);
  if (!parsed.ok()) return false;
  out = *parsed;
  return true;
}

// Ties the status to the two optional members: a pending request has neither, and every other
// status needs a resolution time. An "accepted" request that carries the reason "artifact_deleted"
// is refused, because only a cancelled one may give a reason.
bool ValidRequestResolution(const LeaseRequest& r) {
  switch (r.status) {
    case LeaseRequestStatus::kPending: return !r.resolved_at && !r.cancel_reason;
    case LeaseRequestStatus::kExpired:
    case LeaseRequestStatus::kAccepted:
    case LeaseRequestStatus::kDeclined: return r.resolved_at && !r.cancel_reason;
    case LeaseRequestStatus::kCancelled:
      // The reason may be missing for a cancelled request, but one that is given must be on the
      // list.
      return r.resolved_at && (!r.cancel_reason || OneOf(*r.cancel_reason, kRequestCancelReasons));
  }
  return false;
}

bool ValidReservationResolution(const LeaseReservation& r) {
  switch (r.status) {
    case LeaseReservationStatus::kPending: return !r.resolved_at && !r.cancel_reason;
    case LeaseReservationStatus::kExpired:
    case LeaseReservationStatus::kConsumed: return r.resolved_at && !r.cancel_reason;
    case LeaseReservationStatus::kCancelled:
      // Stricter than for a request: a cancelled reservation must state its reason, and a missing
      // one fails just as an unknown one does.
      return r.resolved_at && r.cancel_reason && OneOf(*r.cancel_reason, kReservationCancelReasons);
  }
  return false;
}

// Reads the members shared by a lease request and its query form.
struct RequestFields {
  std::string id, status, expires_at;
  std::int64_t observed_epoch = 0;
  std::optional<std::string> resolved_at, cancel_reason;

  // Two key names are parameters because a reservation has the same layout as a request but calls
  // its members "reservation_id" and "source_epoch". Errors gather in the reader, so the fields
  // may be trusted only after the caller's Finish succeeds.
  void Read(jsonio::ObjectReader& r, const char* id_key, const char* epoch_key) {
    r.String(id_key, id)
        .String("status", status)
        .Int64(epoch_key, observed_epoch)
        .String("expires_at", expires_at)
        .String("resolved_at", resolved_at)
        .String("cancel_reason", cancel_reason);
  }
};

// Expects fields whose reader has already finished without error. Any failed parse or rule gives
// the same error, so no partly filled request gets out.
base::Result<LeaseRequest> ConvertRequest(const RequestFields& f) {
  const base::Error invalid = base::Error::New(kRequestResponse);
  LeaseRequest out;
  auto expires = Timestamp::Parse(f.expires_at);
  if (!expires.ok() || !internal::ValidLeaseRequestID(f.id)) return invalid;
  auto status = ValueOf(kRequestStatuses, f.status);
  // Epoch 0 is allowed here, unlike the epoch of a held lease, which must be above 0.
  if (!status || f.observed_epoch < 0 || !ParseOptionalTime(f.resolved_at, out.resolved_at)) return invalid;
  out.public_id = f.id;
  out.status = *status;
  out.observed_epoch = f.observed_epoch;
  out.expires_at = *expires;
  out.cancel_reason = f.cancel_reason;
  // Runs last because it looks at the status, resolution time and reason together, and all three
  // must be in place in `out`.
  if (!ValidRequestResolution(out)) return invalid;
  return out;
}

// Used for the create and cancel answers, which hold a bare request. Undeclared keys are ignored,
// so members added to the answer do not break this client.
base::Result<LeaseRequest> DecodeLeaseRequest(const TransportResponse& response) {
  auto value = internal::DecodePublishJSON(response.body);
  if (!value.ok()) return base::Error::New(kRequestResponse);
  RequestFields fields;
  jsonio::ObjectReader reader(*value, jsonio::UndeclaredKeys::kIgnore);
  fields.Read(reader, "request_id", "observed_lease_epoch");
  if (!reader.Finish().ok()) return base::Error::New(kRequestResponse);
  return ConvertRequest(fields);
}

// The consumed pair stays optional at this stage, so that ConvertReservation can tell a missing
// member from a zero or empty one.
struct ReservationFields {
  RequestFields base;
  std::optional<std::string> consumed_lease_id;
  std::optional<std::int64_t> consumed_lease_epoch;
};

// Follows the same steps as ConvertRequest, then settles the consumed lease, which exists for one
// status only. `out` refers into `view`, so filling it fills the result.
base::Result<LeaseReservationView> ConvertReservation(const ReservationFields& f) {
  const base::Error invalid = base::Error::New(kReservationResponse);
  LeaseReservationView view;
  LeaseReservation& out = view.reservation;
  auto expires = Timestamp::Parse(f.base.expires_at);
  if (!expires.ok() || !internal::ValidLeaseReservationID(f.base.id)) return invalid;
  auto status = ValueOf(kReservationStatuses, f.base.status);
  if (!status || f.base.observed_epoch < 0 || !ParseOptionalTime(f.base.resolved_at, out.resolved_at)) return invalid;
  out.public_id = f.base.id;
  out.status = *status;
  out.source_epoch = f.base.observed_epoch;
  out.expires_at = *expires;
  out.cancel_reason = f.base.cancel_reason;
  if (!ValidReservationResolution(out)) return invalid;
  const base::Error invalid_view = base::Error::New(kReservationQueryResponse);
  // A consumed reservation must name the lease it became, with a non-nil id and an epoch of at
  // least 1. In any other status, even one of the two members is a contradiction: "pending" with
  // only "consumed_lease_epoch" set is refused.
  if (out.status == LeaseReservationStatus::kConsumed) {
    auto id = f.consumed_lease_id ? internal::ParseAnswerUUID(*f.consumed_lease_id) : std::nullopt;
    if (!id || id->IsNil() || !f.consumed_lease_epoch || *f.consumed_lease_epoch <= 0) return invalid_view;
    view.consumed_lease_id = *id;
    view.consumed_lease_epoch = *f.consumed_lease_epoch;
  } else if (f.consumed_lease_id || f.consumed_lease_epoch) {
    return invalid_view;
  }
  return view;
}

// Builds the full view in three stages: read all members, convert the request, then check the
// requester, the permitted actions and the reservation against the request's status. The order
// matters, since the later checks depend on a status that has already been validated.
base::Result<LeaseRequestView> ConvertRequestView(const jsonio::Value& value) {
  const base::Error invalid = base::Error::New(kQueryResponse);
  RequestFields fields;
  std::string user_id;
  LeaseRequestView view;
  std::optional<ReservationFields> reservation;
  jsonio::ObjectReader reader(value, jsonio::UndeclaredKeys::kIgnore);
  fields.Read(reader, "request_id", "observed_lease_epoch");
  reader.Object("requester", [&](jsonio::ObjectReader& r) {
    r.String("user_id", user_id).String("display_name", view.requester.display_name);
  });
  reader.Bool("can_accept", view.can_accept).Bool("can_decline", view.can_decline).Bool("can_cancel", view.can_cancel);
  reader.Object("reservation", [&](jsonio::ObjectReader& r) {
    // The record is created inside the callback, so whether it has a value later tells if a
    // reservation object was read at all.
    reservation.emplace();
    reservation->base.Read(r, "reservation_id", "source_epoch");
    r.String("consumed_lease_id", reservation->consumed_lease_id)
        .Int64("consumed_lease_epoch", reservation->consumed_lease_epoch);
  });
  // This covers the nested objects as well, and must come before any field is used.
  if (!reader.Finish().ok()) return invalid;
  auto request = ConvertRequest(fields);
  if (!request.ok()) return invalid;
  view.request = *request;
  auto user = internal::ParseAnswerUUID(user_id);
  if (!user || user->IsNil() || !ValidDisplayName(view.requester.display_name)) return invalid;
  view.requester.user_id = *user;
  bool pending = view.request.status == LeaseRequestStatus::kPending;
  // Only a pending request can still be acted on. A "declined" request whose "can_cancel" is true
  // contradicts itself, so the whole view is refused; a pending one may have all three flags
  // false.
  if (!pending && (view.can_accept || view.can_decline || view.can_cancel)) return invalid;
  bool accepted = view.request.status == LeaseRequestStatus::kAccepted;
  // Works in both directions: an accepted request must come with a reservation, and a request in
  // any other status must not have one. An "expired" request with a reservation gives false !=
  // true and is refused.
  if (accepted != reservation.has_value()) return invalid;
  if (reservation) {
    ASSIGN_OR_RETURN(view.reservation, ConvertReservation(*reservation));
  }
  return view;
}

// Names the lease a heartbeat or release applies to by workspace, id and epoch together. Values
// are sent as the caller gave them, without a check here.
jsonio::Value ConditionBody(const LeaseCondition& c) {
  jsonio::Value body = jsonio::Value::EmptyObject();
  body.Set("workspace_id", internal::UUIDText(c.workspace_id));
  body.Set("lease_id", internal::UUIDText(c.lease_id));
  body.Set("lease_epoch", jsonio::Value::Int(c.lease_epoch));
  return body;
}

// The one strict reader among the lease answers: an undeclared key makes it fail. It also
// separates the idle form from the two active ones, "held" and "held_elsewhere", which carry an
// expiry.
base::Result<LeaseStatus> ReadLeaseStatus(const TransportResponse& response) {
  const base::Error invalid = base::Error::New("invalid lease status response");
  auto value = internal::DecodeStrictPublishJSON(response.body);
  if (!value.ok()) return invalid;
  std::string status;
  LeaseStatus out;
  std::optional<std::string> expires_at;
  jsonio::ObjectReader reader(*value, jsonio::UndeclaredKeys::kRefuse);
  reader.String("status", status).Int64("lease_epoch", out.lease_epoch).String("expires_at", expires_at);
  auto state = ValueOf(kStatusStates, status);
  if (!reader.Finish().ok() || !state || out.lease_epoch < 0) return invalid;
  out.state = *state;
  // An idle status may keep an epoch of 0 or more, but it must have no expiry, since there is no
  // lease to run out.
  if (out.state == LeaseStatusState::kIdle) {
    if (expires_at) return base::Error::New("invalid idle lease status response");
    return out;
  }
  // Epoch 0 passed the general check above and is refused only here, because an active lease needs
  // an epoch of at least 1.
  if (out.lease_epoch <= 0 || !expires_at) return base::Error::New("invalid active lease status response");
  auto parsed = Timestamp::Parse(*expires_at);
  // Parsing alone is not enough: the text must also be exactly what formatting its UTC value
  // produces. A time written with a two-hour offset may parse, yet its UTC form reads differently,
  // so it is refused.
  if (!parsed.ok() || parsed->InUTC().Format() != *expires_at) {
    return base::Error::New("invalid lease status expiration");
  }
  out.expires_at = parsed->InUTC();
  return out;
}

}  // namespace

std::string_view WireText(LeaseStatusState state) { return TextOf(kStatusStates, state); }
std::optional<LeaseStatusState> ParseLeaseStatusState(std::string_view text) { return ValueOf(kStatusStates, text); }
std::string_view WireText(LeaseRequestStatus status) { return TextOf(kRequestStatuses, status); }
std::optional<LeaseRequestStatus> ParseLeaseRequestStatus(std::string_view text) {
  return ValueOf(kRequestStatuses, text);
}
std::string_view WireText(LeaseReservationStatus status) { return TextOf(kReservationStatuses, status); }
std::optional<LeaseReservationStatus> ParseLeaseReservationStatus(std::string_view text) {
  return ValueOf(kReservationStatuses, text);
}

base::Result<LeaseStatus> Client::GetLeaseStatus(const base::Context& ctx, std::string_view slug,
                                                 const uuid::UUID& workspace_id) const {
  // The workspace id is checked here as well as the slug, because a nil id could not name a
  // workspace to ask about.
  if (!internal::ValidSlug(slug) || workspace_id.IsNil()) return base::Error::New("invalid lease status input");
  std::string path = internal::ArtifactPath(slug) + "/lease?workspace_id=" + encoding::QueryEscape(workspace_id.String());
  ASSIGN_OR_RETURN(TransportResponse response, PublishRequest(ctx, "GET", path, std::nullopt, "", kMaxPublishResponseBytes));
  if (response.status != 200) return internal::DecodeAPIError(response);
  return ReadLeaseStatus(response);
}

// Common path of acquire and heartbeat, which both answer 200 with a lease. `action` becomes the
// last path segment unchanged and unescaped, so callers must pass a fixed word, as the two below
// do.
base::Result<Lease> Client::LeaseOperation(const base::Context& ctx, std::string_view slug, std::string_view action,
                                           const jsonio::Value& body) const {
  if (!internal::ValidSlug(slug)) return base::Error::New(internal::kInvalidSlug);
  ASSIGN_OR_RETURN(TransportResponse response, PublishJSON(ctx, "POST", internal::ArtifactPath(slug) + "/lease/" + std::string(action),
                                                           body, kMaxPublishResponseBytes));
  if (response.status != 200) return internal::DecodeAPIError(response);
  const base::Error invalid = base::Error::New("invalid lease response");
  auto value = internal::DecodePublishJSON(response.body);
  if (!value.ok()) return invalid;
  std::string id, expires_at;
  Lease out;
  jsonio::ObjectReader reader(*value, jsonio::UndeclaredKeys::kIgnore);
  reader.String("lease_id", id).Int64("lease_epoch", out.epoch).String("expires_at", expires_at);
  if (!reader.Finish().ok()) return invalid;
  auto expires = Timestamp::Parse(expires_at);
  auto parsed_id = internal::ParseAnswerUUID(id);
  // The id is checked before the expiry and epoch because it decides which error is possible:
  // without a usable id there is no lease the caller could give back.
  if (!parsed_id || parsed_id->IsNil()) return invalid;
  // The service may have granted a lease this client cannot use. With a good id and epoch 0, the
  // error carries that id and the 0 as an UnusableLease; with a nil id, the plain error above has
  // already been returned. The message is the same in both cases, so callers must look at the
  // detail, not the text.
  if (!expires.ok() || out.epoch <= 0) {
    auto unusable = std::make_shared<UnusableLease>();
    unusable->lease_id = *parsed_id;
    unusable->epoch = out.epoch;
    return base::Error::WithDetail(invalid.message(), std::move(unusable));
  }
  out.id = *parsed_id;
  out.expires_at = *expires;
  // The answer time is a bonus taken from the HTTP header. A missing or unreadable date leaves
  // `answered_at` as it was and does not fail the lease.
  if (std::optional<std::string> date = response.Header("Date")) {
    if (auto answered = Timestamp::ParseHTTPDate(*date); answered.ok()) out.answered_at = *answered;
  }
  return out;
}

// Sends the workspace alone, as there is no lease id or epoch to name yet. The slug is checked
// inside LeaseOperation.
base::Result<Lease> Client::AcquireLease(const base::Context& ctx, std::string_view slug,
                                         const uuid::UUID& workspace_id) const {
  jsonio::Value body = jsonio::Value::EmptyObject();
  body.Set("workspace_id", internal::UUIDText(workspace_id));
  return LeaseOperation(ctx, slug, "acquire", body);
}

base::Result<Lease> Client::HeartbeatLease(const base::Context& ctx, std::string_view slug,
                                           const LeaseCondition& condition) const {
  return LeaseOperation(ctx, slug, "heartbeat", ConditionBody(condition));
}

// Stays apart from LeaseOperation because success is 204 and there is no lease to decode. The slug
// is therefore checked here again.
base::Status Client::ReleaseLease(const base::Context& ctx, std::string_view slug, const LeaseCondition& condition) const {
  if (!internal::ValidSlug(slug)) return base::Error::New(internal::kInvalidSlug);
  ASSIGN_OR_RETURN(TransportResponse response, PublishJSON(ctx, "POST", internal::ArtifactPath(slug) + "/lease/release",
                                                           ConditionBody(condition), kMaxPublishResponseBytes));
  if (response.status != 204) return internal::DecodeAPIError(response);
  return base::Ok();
}

// The caller supplies the idempotency key and this code does not keep it, so repeating an attempt
// under the same key means passing that key again.
base::Result<LeaseRequest> Client::CreateLeaseRequest(const base::Context& ctx, std::string_view slug,
                                                      std::string_view idempotency_key) const {
  if (!internal::ValidSlug(slug) || !internal::ValidCheckKey(idempotency_key, 4)) {
    return base::Error::New(kRequestInput);
  }
  jsonio::Value body = jsonio::Value::EmptyObject();
  body.Set("idempotency_key", jsonio::Value::String(idempotency_key));
  ASSIGN_OR_RETURN(TransportResponse response, PublishJSON(ctx, "POST", internal::ArtifactPath(slug) + "/lease/requests",
                                                           body, kMaxPublishResponseBytes));
  // Creation must answer 201; a 200 is treated as an error even if its body holds a request.
  if (response.status != 201) return internal::DecodeAPIError(response);
  return DecodeLeaseRequest(response);
}

base::Result<LeaseRequestView> Client::GetLeaseRequest(const base::Context& ctx, std::string_view slug,
                                                       std::string_view request_id) const {
  if (!internal::ValidSlug(slug) || !internal::ValidLeaseRequestID(request_id)) return base::Error::New(kRequestInput);
  ASSIGN_OR_RETURN(TransportResponse response,
                   PublishRequest(ctx, "GET", internal::ArtifactPath(slug) + "/lease/requests/" + std::string(request_id),
                                  std::nullopt, "", kMaxPublishResponseBytes));
  if (response.status != 200) return internal::DecodeAPIError(response);
  const base::Error invalid = base::Error::New(kQueryResponse);
  auto value = internal::DecodePublishJSON(response.body);
  if (!value.ok()) return invalid;
  auto view = ConvertRequestView(*value);
  // A view that is valid in itself but describes another request is refused. Every conversion
  // failure, including the more specific reservation errors, leaves this call as the same query
  // error.
  if (!view.ok() || view->request.public_id != request_id) return invalid;
  return std::move(view).value();
}

// The action word is compared before it is put into the path, and "cancel" is the only one let
// through; "accept", for example, fails with the input error and no request is sent.
base::Result<LeaseRequest> Client::ResolveLeaseRequest(const base::Context& ctx, std::string_view slug,
                                                       std::string_view request_id, std::string_view action) const {
  if (!internal::ValidSlug(slug) || !internal::ValidLeaseRequestID(request_id) || action != "cancel") {
    return base::Error::New(kRequestInput);
  }
  std::string path = internal::ArtifactPath(slug) + "/lease/requests/" + std::string(request_id) + "/" + std::string(action);
  ASSIGN_OR_RETURN(TransportResponse response,
                   PublishJSON(ctx, "POST", path, jsonio::Value::EmptyObject(), kMaxPublishResponseBytes));
  if (response.status != 200) return internal::DecodeAPIError(response);
  auto request = DecodeLeaseRequest(response);
  // An answer about a different request must not be taken as the outcome of this one. A decoding
  // failure skips this test and is returned as it is below.
  if (request.ok() && request->public_id != request_id) return base::Error::New(kRequestResponse);
  return request;
}

base::Result<LeaseRequest> Client::CancelLeaseRequest(const base::Context& ctx, std::string_view slug,
                                                      std::string_view request_id) const {
  return ResolveLeaseRequest(ctx, slug, request_id, "cancel");
}

}  // namespace apiclient
