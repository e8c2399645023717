// Conversion of a stat record into the portable FileInfo.
#pragma once

#include <sys/stat.h>

#include "platform/file_info.h"

namespace platform::posix {

FileInfo FromStat(const struct stat& st);

}  // namespace platform::posix
