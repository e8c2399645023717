// The notification delivery worker: asks the service for the notifications delivered after its
// cursor, shows them through a displayer, and acknowledges the sequence number up to which they
// are done. It knows nothing of how a notification is shown.
//
// Only what was shown is acknowledged, and what a run has shown it never shows again: an item
// whose display fails stops its page, the items before it are acknowledged at once, and the
// failing item is tried again on later passes (after growing pauses) for as long as it fails,
// whatever the cause: a desktop that cannot show it now may show it later, and an
// acknowledgement would lose it for good. Only an item the displayer can never build is passed
// over, at once, and acknowledged like a shown one, so the feed never stalls behind it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "apiclient/daemon_records.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "notificationworker/errors.h"

namespace notificationworker {

inline constexpr int kPageLimit = 50;
inline constexpr std::chrono::seconds kPollInterval{3};
// The longest pause after failed passes.
inline constexpr std::chrono::seconds kMaxBackoff{60};

// The service's feed.
class API {
 public:
  virtual ~API() = default;
  virtual base::Status AckNotificationDelivery(const base::Context& ctx, std::int64_t delivered_up_to_seq) = 0;
  virtual base::Result<apiclient::NotificationDeliveryPage> ListNotificationDelivery(const base::Context& ctx,
                                                                                   std::int64_t after_seq,
                                                                                   int limit) = 0;
};

class Displayer {
 public:
  virtual ~Displayer() = default;
  virtual base::Status ShowAggregate(const base::Context& ctx, std::int64_t count) = 0;
  virtual base::Status ShowNotification(const base::Context& ctx, const apiclient::NotificationResource& item) = 0;
};

// "input", "list", "protocol", "display" or "ack".
struct Failure {
  std::string stage;
  base::Error cause;
};

struct AttemptResult {
  std::int64_t next_sequence = 0;  // the cursor to use next
  bool has_more = false;
  bool list_succeeded = false;
  bool ack_succeeded = false;
  std::optional<Failure> failure;
};

class Worker {
 public:
  // A worker over a page source that validates every page itself (the service client). Both
  // must outlive the worker; a missing one fails every attempt at "input".
  static Worker NewPrevalidatedAPI(API* api, Displayer* displayer);

  // Delivers until `ctx` ends: one pass at once, then one after every `poll_interval` (longer
  // after failed passes, up to kMaxBackoff). The cursor starts at 0 and lives only here.
  void Run(const base::Context& ctx, const base::Clock& clock, std::chrono::nanoseconds poll_interval);

  // One page after `after_sequence`: list, show what this worker has not shown yet,
  // acknowledge.
  AttemptResult AttemptPage(const base::Context& ctx, std::int64_t after_sequence);

 private:
  Worker(API* api, Displayer* displayer) : api_(api), displayer_(displayer) {}
  // Passes pages until one fails or none is left; answers whether the pass went through.
  bool DeliverPass(const base::Context& ctx, std::int64_t& cursor);
  // Records the outcome of showing the item (or aggregate) ending at `seq`; answers the error
  // that stops the page, or nothing when the item is done (shown, or never buildable).
  std::optional<base::Error> Settle(std::int64_t seq, const base::Status& shown);

  API* api_;
  Displayer* displayer_;
  // Every item up to here was shown, or could never be built, in this run.
  std::int64_t done_through_ = 0;
};

}  // namespace notificationworker
