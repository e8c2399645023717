// Zones loaded through the date library's reader of the IANA database installed with the system.
#include <date/tz.h>

#include <exception>

#include "task/zone_source.h"

namespace task {

bool ZoneLoads(std::string_view name) {
  try {
    return date::locate_zone(name) != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace task
