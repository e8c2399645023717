// The canonical time-zone names a task's due time may use: an embedded list of 407 IANA zone
// names (the location column of the country-zone table, minus the aliases that merely link to
// another listed zone) plus "UTC", each of which must also load from the time-zone database.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace task {

// The embedded list: one name per line, each ending in a line feed, in ascending byte order.
std::string_view CanonicalTaskTimezoneData();

// The list as a set, built once on first use and never changed afterwards.
const std::set<std::string, std::less<>>& CanonicalTaskTimezones();

// Whether `name` is exactly "UTC" or a listed name, and its zone loads. Names compare exactly,
// so "utc", "Etc/UTC", "Local" and aliases such as "Asia/Calcutta" are refused.
bool ValidCanonicalTimezone(std::string_view name);

}  // namespace task
