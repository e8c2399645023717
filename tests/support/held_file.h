// An entry another program holds the way Windows programs do: a file open without sharing (a
// database, some editors), or a folder that is a program's current directory (a terminal). Where
// the system keeps no share modes there is nothing to hold. One source per system, picked by the
// build.
#pragma once

#include <optional>
#include <string>

#include "platform/file.h"

namespace support {

// Holds the file at `path` open so that nobody may open it again until the result goes.
std::optional<platform::File> HoldWithoutSharing(const std::string& path);
// Holds the directory at `path` as a program's current directory holds it: open, and not to be
// moved or removed until the result goes.
std::optional<platform::File> HoldAsWorkingDirectory(const std::string& path);

}  // namespace support
