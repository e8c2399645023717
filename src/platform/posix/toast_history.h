// The notifications the desktop's notification service took for an application, by the ids it
// answered, so that a later process can close them: the service keeps no list another process
// can read. They are kept in the file "delivered-toasts" of a directory named by the application
// id in the user's local app data, one line per notification. An id means something only to the
// service that answered it, so each record names the bus (its id, new with every bus) and the
// service's connection on it; records of another bus are dropped whenever the file is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform::posix {

struct DeliveredToast {
  std::string bus_id;   // the bus's id, 32 hexadecimal digits
  std::string service;  // the unique name of the service's connection
  std::uint32_t id = 0;
  std::string group;
  std::string tag;
  friend bool operator==(const DeliveredToast&, const DeliveredToast&) = default;
};

// At most this many records are kept; the oldest go first.
inline constexpr std::size_t kMaxDeliveredToasts = 256;

// Adds the record (a text field holding white space, or an id of 0, is kInvalidArgument).
base::Status RecordDeliveredToast(const std::string& app_id, const DeliveredToast& toast);

// Takes the records of `group` on the bus `bus_id` out of the file and answers them in the order
// they were added. Lines that are no record are dropped.
base::Result<std::vector<DeliveredToast>> TakeDeliveredToasts(const std::string& app_id, const std::string& group,
                                                              const std::string& bus_id);

}  // namespace platform::posix
