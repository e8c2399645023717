// Daemon registration and notification delivery: the publish request family, the daemon error
// decoder, and strict reading of every answer.
#include "apiclient/client.h"
#include "apiclient/identifiers.h"
#include "apiclient/notification_rules.h"
#include "apiclient/readers.h"
#include "encoding/percent.h"
#include "jsonio/object_reader.h"
#include "jsonio/value.h"

namespace apiclient {
namespace {

using internal::kMaxPublishResponseBytes;

// Each call here checks its arguments before sending its request under the shared DaemonLimits,
// turns an unexpected status into the daemon family's error, and accepts a body only when all its
// checks pass. Registration and the delivery feed return data, while heartbeat, unregister and
// acknowledgement expect 204 and end in ExpectEmpty. This code keeps no state between calls, so
// the caller passes the boot id, port and sequence position every time.
constexpr int kMinDaemonPort = 1024;
constexpr int kMaxDaemonPort = 65535;

bool ValidBootID(const uuid::UUID& boot_id) { return !boot_id.IsNil(); }
bool ValidPort(int port) { return port >= kMinDaemonPort && port <= kMaxDaemonPort; }

// Shared by the three registration calls. With std::nullopt the "port" member is left out entirely
// rather than sent as null, which is the form unregister uses.
jsonio::Value BootBody(const uuid::UUID& boot_id, std::optional<int> port) {
  jsonio::Value body = jsonio::Value::EmptyObject();
  body.Set("boot_id", jsonio::Value::String(boot_id.String()));
  if (port) body.Set("port", jsonio::Value::Int(*port));
  return body;
}

// A 204 answer with an empty body, or the daemon family's error.
base::Status ExpectEmpty(const TransportResponse& response) {
  // The status is tested first, so a 200 is decoded as an error even if its body is empty.
  if (response.status != 204) return internal::DecodeDaemonAPIError(&response);
  return internal::RequireEmptyDaemonResponse(response);
}

}  // namespace

// Every request in this family uses these limits. One byte is enough to tell an empty 204 body
// from one that wrongly carries content, so no more of it needs to be read.
Client::ExchangeLimits Client::DaemonLimits() {
  ExchangeLimits limits(kMaxPublishResponseBytes);
  limits.no_content_read_limit = 1;
  return limits;
}

base::Result<DaemonRegistration> Client::RegisterDaemon(const base::Context& ctx, const uuid::UUID& boot_id,
                                                        int port) const {
  // Port 1023 is refused here and 1024 is accepted, as is 65535. A nil boot id is refused too, so
  // neither mistake costs a request.
  if (!ValidBootID(boot_id) || !ValidPort(port)) return base::Error::New("invalid daemon registration input");
  ASSIGN_OR_RETURN(TransportResponse response, PublishJSON(ctx, "POST", "/api/daemon/registrations",
                                                           BootBody(boot_id, port), DaemonLimits()));
  if (response.status != 201) return internal::DecodeDaemonAPIError(&response);
  // One error serves every way the body can fail below; the caller learns that the answer was
  // unusable, not which check refused it.
  const base::Error invalid = base::Error::New("invalid daemon registration response");
  auto value = internal::DecodeStrictPublishJSON(response.body);
  if (!value.ok()) return invalid;
  std::string echoed;
  std::int64_t interval = 0;
  jsonio::ObjectReader reader(*value, jsonio::UndeclaredKeys::kRefuse);
  reader.Object(
      "registration",
      [&](jsonio::ObjectReader& r) {
        r.String("boot_id", echoed, jsonio::kRequired).Int64("heartbeat_interval_seconds", interval, jsonio::kRequired);
      },
      jsonio::kRequired);
  auto echoed_id = uuid::Parse(echoed);
  // The reader's verdict comes first, and the id is dereferenced only after its parse succeeded.
  // The answer must repeat the boot id that was sent and name exactly the built-in interval: 60
  // passes, while 30 is refused even though it is a well-formed number.
  if (!reader.Finish().ok() || !echoed_id.ok() || *echoed_id != boot_id ||
      std::chrono::seconds(interval) != kDaemonHeartbeatInterval) {
    return invalid;
  }
  // The checks above have proved both answer values equal to these, so the argument and the
  // constant are returned in their place.
  return DaemonRegistration{boot_id, kDaemonHeartbeatInterval};
}

base::Status Client::HeartbeatDaemon(const base::Context& ctx, const uuid::UUID& boot_id, int port) const {
  if (!ValidBootID(boot_id) || !ValidPort(port)) return base::Error::New("invalid daemon heartbeat input");
  ASSIGN_OR_RETURN(TransportResponse response, PublishJSON(ctx, "POST", "/api/daemon/registrations/heartbeat",
                                                           BootBody(boot_id, port), DaemonLimits()));
  return ExpectEmpty(response);
}

base::Status Client::UnregisterDaemon(const base::Context& ctx, const uuid::UUID& boot_id) const {
  if (!ValidBootID(boot_id)) return base::Error::New("invalid daemon unregister input");
  ASSIGN_OR_RETURN(TransportResponse response, PublishJSON(ctx, "DELETE", "/api/daemon/registrations/current",
                                                           BootBody(boot_id, std::nullopt), DaemonLimits()));
  return ExpectEmpty(response);
}

base::Result<NotificationDeliveryPage> Client::ListNotificationDelivery(const base::Context& ctx, std::int64_t after_seq,
                                                                        int limit) const {
  // Sequence 0 is a valid starting point, and the limit runs from 1 to 50 inclusive, so 51 fails
  // before anything is sent.
  if (after_seq < 0 || limit < 1 || limit > kMaxNotificationDeliveryLimit) {
    return base::Error::New("invalid notification delivery input");
  }
  std::string query = encoding::FormEncode({{"after_seq", std::to_string(after_seq)}, {"limit", std::to_string(limit)}});
  ASSIGN_OR_RETURN(TransportResponse response, PublishRequest(ctx, "GET", "/api/notifications/delivery?" + query,
                                                              std::nullopt, "", DaemonLimits()));
  if (response.status != 200) return internal::DecodeDaemonAPIError(&response);
  auto value = internal::DecodeStrictPublishJSON(response.body);
  if (value.ok()) {
    auto page = internal::ReadNotificationDeliveryPage(*value);
    // Reading checks the page's shape; the second check compares it with the position and limit of
    // this very request. A failure of either, or of the JSON decoding, falls through to the single
    // error below.
    if (page.ok() && internal::ValidNotificationDeliveryPage(*page, after_seq, limit)) return std::move(page).value();
  }
  return base::Error::New("invalid notification delivery response");
}

base::Status Client::AckNotificationDelivery(const base::Context& ctx, std::int64_t delivered_up_to_seq) const {
  // Zero is accepted, and only negative positions are refused. The value is not compared with any
  // page read earlier, so passing the right position is up to the caller.
  if (delivered_up_to_seq < 0) return base::Error::New("invalid notification delivery ack input");
  jsonio::Value body = jsonio::Value::EmptyObject();
  body.Set("delivered_up_to_seq", jsonio::Value::Int(delivered_up_to_seq));
  ASSIGN_OR_RETURN(TransportResponse response,
                   PublishJSON(ctx, "POST", "/api/notifications/delivery/ack", body, DaemonLimits()));
  return ExpectEmpty(response);
}

}  // namespace apiclient
