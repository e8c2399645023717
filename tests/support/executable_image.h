// The smallest executable image of this system's format built for a machine: its header alone,
// which is all the notifier check reads of a file's format (a PE header on Windows, an ELF header
// here). One source per system, picked by the build.
#pragma once

#include <string>

namespace support {

enum class Machine { kX64, kX86, kArm64 };

std::string ExecutableImage(Machine machine);

}  // namespace support
