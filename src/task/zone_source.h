// Where zones come from: the system's IANA database, read in its binary form, on Linux
// (zone_database.cc), and on Windows, which has no IANA database, the list of the canonical names
// whose zones load from the build machine's database, made when the program is built
// (zone_list.cc, from zone_list_generator.cc).
#pragma once

#include <string_view>

namespace task {

// Whether the zone of that name loads.
bool ZoneLoads(std::string_view name);

}  // namespace task
