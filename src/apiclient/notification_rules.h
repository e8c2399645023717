// Strict reading of a notification delivery page and the rules a page and its items must
// pass before any of it reaches the notification worker. Private to the component.
#pragma once

#include <cstdint>

#include "apiclient/daemon_records.h"
#include "base/result.h"
#include "jsonio/value.h"

namespace apiclient::internal {

// Reads the page refusing undeclared keys at every depth; a member of the wrong JSON type, an
// unknown kind, a bad time or a missing or null "items" fails.
base::Result<NotificationDeliveryPage> ReadNotificationDeliveryPage(const jsonio::Value& value);

// The page rules for a page asked for with after-sequence `after_seq` and `limit`.
bool ValidNotificationDeliveryPage(const NotificationDeliveryPage& page, std::int64_t after_seq, int limit);
bool ValidNotificationDeliveryItem(const NotificationResource& item);

}  // namespace apiclient::internal
