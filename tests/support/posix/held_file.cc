// POSIX keeps no share modes: any program may open, move or remove what another holds.
#include "support/held_file.h"

namespace support {

std::optional<platform::File> HoldWithoutSharing(const std::string&) { return std::nullopt; }

std::optional<platform::File> HoldAsWorkingDirectory(const std::string&) { return std::nullopt; }

}  // namespace support
