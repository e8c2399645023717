/*
 * Moves notifications from the feed to the displayer and acknowledges them. Run repeats
 * DeliverPass, which calls AttemptPage until a page fails or none is left. Two positions are kept:
 * the cursor, which advances only after a successful acknowledgement, and done_through_, which
 * advances as soon as something is shown. The gap between them lets a page be listed again without
 * being shown again.
 */
#include "notificationworker/worker.h"

#include <algorithm>

namespace notificationworker {
namespace {

// The given cursor becomes the next one, so a failed attempt is repeated from the same place.
AttemptResult Failed(std::int64_t cursor, bool listed, std::string stage, base::Error cause) {
  AttemptResult result;
  result.next_sequence = cursor;
  result.list_succeeded = listed;
  result.failure = Failure{std::move(stage), std::move(cause)};
  return result;
}

// The structural check of a page whose source validated it already.
bool ValidPrevalidatedPage(const apiclient::NotificationDeliveryPage& page, std::int64_t cursor) {
  if (page.delivered_up_to_seq < cursor) return false;
  if (page.aggregated) {
    return page.aggregate.has_value() && page.items.empty() && !page.has_more &&
           page.aggregate->count >= apiclient::kMinNotificationAggregateCount &&
           page.aggregate->through_user_seq == page.delivered_up_to_seq;
  }
  // A page that promises more must hold items; otherwise DeliverPass could keep asking without
  // anything to show.
  return !page.aggregate.has_value() && (!page.has_more || !page.items.empty());
}

}  // namespace

Worker Worker::NewPrevalidatedAPI(API* api, Displayer* displayer) { return Worker(api, displayer); }

std::optional<base::Error> Worker::Settle(std::int64_t seq, const base::Status& shown) {
  if (shown.ok() || shown.error().Is(kErrUnbuildableNotification)) {
    done_through_ = std::max(done_through_, seq);
    return std::nullopt;
  }
  return shown.error();
}

AttemptResult Worker::AttemptPage(const base::Context& ctx, std::int64_t cursor) {
  if (api_ == nullptr || displayer_ == nullptr || cursor < 0) {
    return Failed(cursor, false, "input", kErrNotificationUnavailable);
  }
  auto listed = api_->ListNotificationDelivery(ctx, cursor, kPageLimit);
  if (!listed.ok()) return Failed(cursor, false, "list", listed.error());
  const apiclient::NotificationDeliveryPage& page = *listed;
  if (!ValidPrevalidatedPage(page, cursor)) return Failed(cursor, true, "protocol", kErrNotificationUnavailable);

  std::optional<base::Error> stopped;
  if (page.aggregated) {
    // An aggregate that was shown but whose acknowledgement failed is listed again; it is skipped
    // here and only acknowledged.
    if (page.delivered_up_to_seq > done_through_) {
      stopped = Settle(page.delivered_up_to_seq, displayer_->ShowAggregate(ctx, page.aggregate->count));
    }
  } else {
    for (const apiclient::NotificationResource& item : page.items) {
      if (item.user_seq <= done_through_) continue;
      stopped = Settle(item.user_seq, displayer_->ShowNotification(ctx, item));
      if (stopped) break;
    }
  }
  if (stopped) {
    // What was done before the failure is acknowledged now, so it is never listed again.
    AttemptResult result = Failed(cursor, true, "display", *stopped);
    // With cursor 10 and items 11, 12 and 13, a failure at 13 acknowledges 12. If that call fails
    // too, the cursor stays at 10, but done_through_ keeps 11 and 12 from being shown again. The
    // minimum keeps the acknowledgement within this page.
    std::int64_t done = std::min(done_through_, page.delivered_up_to_seq);
    if (done > cursor && api_->AckNotificationDelivery(ctx, done).ok()) {
      result.next_sequence = done;
      result.ack_succeeded = true;
    }
    return result;
  }

  AttemptResult result;
  result.list_succeeded = true;
  result.has_more = page.has_more;
  result.next_sequence = cursor;
  if (cursor == page.delivered_up_to_seq) return result;
  base::Status acked = api_->AckNotificationDelivery(ctx, page.delivered_up_to_seq);
  if (!acked.ok()) return Failed(cursor, true, "ack", acked.error());
  result.next_sequence = page.delivered_up_to_seq;
  result.ack_succeeded = true;
  return result;
}

bool Worker::DeliverPass(const base::Context& ctx, std::int64_t& cursor) {
  while (!ctx.Done()) {
    AttemptResult attempt = AttemptPage(ctx, cursor);
    // Taken over before the failure check, because a display failure may still have advanced it.
    cursor = attempt.next_sequence;
    if (attempt.failure) return false;
    if (!attempt.has_more) return true;
  }
  return true;
}

void Worker::Run(const base::Context& ctx, const base::Clock& clock, std::chrono::nanoseconds poll_interval) {
  std::int64_t cursor = 0;
  done_through_ = 0;
  std::chrono::nanoseconds pause = poll_interval;
  for (;;) {
    if (DeliverPass(ctx, cursor)) {
      pause = poll_interval;
    } else {
      // With a 3 second interval, failed passes wait 6, 12, 24, 48 and then 60 seconds. An
      // interval above kMaxBackoff is its own limit, so backing off does not shorten it.
      pause = std::min<std::chrono::nanoseconds>(pause * 2, std::max<std::chrono::nanoseconds>(poll_interval, kMaxBackoff));
    }
    if (ctx.Done() || !clock.Sleep(ctx, pause)) return;
  }
}

}  // namespace notificationworker
