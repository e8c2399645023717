// The errors of notification delivery.
#pragma once

#include "base/error.h"

namespace notificationworker {

// Shared with the watch daemon and its notifiers.
inline constexpr base::Sentinel kErrNotificationUnavailable{"notification_unavailable",
                                                            "operating system notification unavailable"};
// A displayer's answer for an item that no retry can ever show (an unknown kind, a link that
// cannot be built); the worker passes over it.
inline constexpr base::Sentinel kErrUnbuildableNotification{"notification_unbuildable",
                                                            "notification cannot be built"};

}  // namespace notificationworker
