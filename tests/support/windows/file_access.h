// Access lists for Windows tests: a file anyone may change, as a careless installer might leave it.
#pragma once

#include <string>

namespace support {

// Replaces the file's access list with one that gives LocalSystem and Everyone every right.
// False when the system refuses.
bool LetEveryoneChange(const std::string& path);

}  // namespace support
