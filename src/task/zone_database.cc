// Zones loaded from the IANA database the system installs, in its binary form. The name has
// already been found in the canonical list, so it names a file below the database's directory;
// a link there (some systems install zones as links to one another) leads to the file it names.
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "task/tzif.h"
#include "task/zone_source.h"

namespace task {
namespace {

constexpr char kZoneDirectory[] = "/usr/share/zoneinfo/";
// The largest zone installed today is a few kilobytes.
constexpr std::uint64_t kMaxZoneFile = 1 << 20;

bool ReadsWhole(std::string_view name) {
  base::Result<std::string> path = platform::RealPath(kZoneDirectory + std::string(name));
  if (!path.ok()) return false;
  base::Result<std::string> bytes = platform::ReadStableFile(*path, kMaxZoneFile);
  return bytes.ok() && WholeTzif(*bytes);
}

}  // namespace

// A page of tasks checks the zone of each, mostly the same few: a zone that loaded once is
// remembered for the process's life (an installed database keeps its zones). One that did not is
// read again next time, since the database may be installed or mended meanwhile.
bool ZoneLoads(std::string_view name) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> loaded;
  {
    std::lock_guard lock(mu);
    if (loaded.contains(name)) return true;
  }
  if (!ReadsWhole(name)) return false;
  std::lock_guard lock(mu);
  loaded.emplace(name);
  return true;
}

}  // namespace task
