// The canonical time-zone list and the zone test; whether a zone loads is the zone source's
// answer (zone_source.h).
#include "task/timezones.h"

#include "embedded/canonical_timezones.h"
#include "task/zone_source.h"

namespace task {

namespace {

// Builds the set of accepted zone names from embedded text and decides whether a name may be used.
// BuildSet turns CRLF into LF and trims outer whitespace before splitting, so the list's final
// line feed does not add an empty name. The set is a function static, built on the first call and
// shared by later ones.
std::set<std::string, std::less<>> BuildSet(std::string_view data) {
  std::string text;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
    text.push_back(data[i]);
  }
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::string_view rest = text;
  while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && space(rest.back())) rest.remove_suffix(1);
  std::set<std::string, std::less<>> names;
  while (true) {
    std::size_t lf = rest.find('\n');
    // On the last name lf is npos, so substr takes all that remains and the loop ends.
    names.emplace(rest.substr(0, lf));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return names;
}

}  // namespace

std::string_view CanonicalTaskTimezoneData() {
  return embedded::kCanonicalTimezones;
}

const std::set<std::string, std::less<>>& CanonicalTaskTimezones() {
  static const std::set<std::string, std::less<>> names = BuildSet(CanonicalTaskTimezoneData());
  return names;
}

bool ValidCanonicalTimezone(std::string_view name) {
  // "UTC" skips the list but must still load like any other name.
  if (name != "UTC" && !CanonicalTaskTimezones().contains(name)) return false;
  return ZoneLoads(name);
}

}  // namespace task
