// The daemon's side of notification delivery: what one feed item, or an aggregate of many, is
// shown as (template and target URL on the web app), the check every notification passes before
// it is shown, and the worker run the daemon starts on a thread of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "apiclient/client.h"
#include "apiclient/daemon_records.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "notificationworker/worker.h"
#include "watchdaemon/notifier.h"

namespace watchdaemon {

// Whether a notification can be shown at all: its template's texts exist for its count (a
// count of 0 meaning none), and its URL is an https URL with a host that is the template's one
// accepted target on that host.
bool ValidNotification(const Notification& notification);

class NotificationFactory {
 public:
  explicit NotificationFactory(std::string app_origin) : app_origin_(std::move(app_origin)) {}

  // The notification of one feed item: its kind's template, and the task's page (with the
  // team) or the notifications page. An item that cannot be shown is
  // notificationworker::kErrUnbuildableNotification.
  base::Result<Notification> NotificationFor(const apiclient::NotificationResource& item) const;
  // One notification for `count` notifications at once, on the notifications page.
  Notification AggregateNotification(std::int64_t count) const;

 private:
  std::string app_origin_;
};

// Shows feed items through the daemon's notifier.
class NotificationDisplayer final : public notificationworker::Displayer {
 public:
  NotificationDisplayer(std::shared_ptr<Notifier> notifier, NotificationFactory factory)
      : notifier_(std::move(notifier)), factory_(std::move(factory)) {}

  base::Status ShowAggregate(const base::Context& ctx, std::int64_t count) override;
  base::Status ShowNotification(const base::Context& ctx, const apiclient::NotificationResource& item) override;

 private:
  std::shared_ptr<Notifier> notifier_;
  NotificationFactory factory_;
};

// The service client as the worker's feed.
class ServiceNotificationAPI final : public notificationworker::API {
 public:
  explicit ServiceNotificationAPI(const apiclient::Client& client) : client_(client) {}
  base::Status AckNotificationDelivery(const base::Context& ctx, std::int64_t delivered_up_to_seq) override {
    return client_.AckNotificationDelivery(ctx, delivered_up_to_seq);
  }
  base::Result<apiclient::NotificationDeliveryPage> ListNotificationDelivery(const base::Context& ctx,
                                                                           std::int64_t after_seq,
                                                                           int limit) override {
    return client_.ListNotificationDelivery(ctx, after_seq, limit);
  }

 private:
  const apiclient::Client& client_;
};

// Delivers the feed until `ctx` ends, polling every 3 seconds (the clock paces it). Without a
// notifier every attempt fails and nothing is listed.
void RunNotificationWorker(const base::Context& ctx, notificationworker::API& api, std::shared_ptr<Notifier> notifier,
                           const std::string& app_origin, const base::Clock& clock);

}  // namespace watchdaemon
