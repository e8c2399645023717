// What this system calls the things a program's notifications depend on, in the words of the
// program's messages for a person: on Windows the notification setting in Settings and the
// Start-menu shortcut that carries an application's identity; here the notification service on the
// session bus and the desktop entry that stands for that shortcut (toast.h).
#pragma once

#include <string_view>

namespace platform {

struct NotificationWords {
  // Why the system shows none of the program's notifications, as a clause that ends the sentence.
  std::string_view not_shown;
  // The entry that carries the notifier's identity for its notifications.
  std::string_view identity_entry;
  // When notifications refused so can be switched on again.
  std::string_view enable_again;
};

const NotificationWords& SystemNotificationWords();

}  // namespace platform
