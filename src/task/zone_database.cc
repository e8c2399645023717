// Zones loaded from the IANA database the system installs, in its binary form. The name has
// already been found in the canonical list, so it names a file below the database's directory;
// a link there (some systems install zones as links to one another) leads to the file it names.
#include <cstdint>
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

}  // namespace

bool ZoneLoads(std::string_view name) {
  base::Result<std::string> path = platform::RealPath(kZoneDirectory + std::string(name));
  if (!path.ok()) return false;
  base::Result<std::string> bytes = platform::ReadStableFile(*path, kMaxZoneFile);
  return bytes.ok() && WholeTzif(*bytes);
}

}  // namespace task
