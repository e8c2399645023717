// Zones known from the list made at build time: every canonical name (and "UTC") whose zone
// loaded from the build machine's IANA database, one per line.
#include <algorithm>
#include <string>
#include <vector>

#include "embedded/loadable_timezones.h"
#include "task/zone_source.h"

namespace task {
namespace {

std::vector<std::string_view> Lines(std::string_view data) {
  std::vector<std::string_view> lines;
  while (!data.empty()) {
    const std::size_t end = data.find('\n');
    if (end != 0) lines.push_back(data.substr(0, end));
    if (end == std::string_view::npos) break;
    data.remove_prefix(end + 1);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace

bool ZoneLoads(std::string_view name) {
  static const std::vector<std::string_view> loadable = Lines(embedded::kLoadableTimezones);
  return std::binary_search(loadable.begin(), loadable.end(), name);
}

}  // namespace task
