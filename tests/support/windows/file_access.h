// Access lists and junctions for Windows tests: a file anyone may change, as a careless installer
// might leave it, and a folder that leads to another, as a person may set one up.
#pragma once

#include <string>

namespace support {

// Replaces the file's access list with one that gives LocalSystem and Everyone every right.
// False when the system refuses.
bool LetEveryoneChange(const std::string& path);

// Makes the empty directory `path` a junction (a mount point) to the directory `target`. False
// when the system refuses (Wine makes none).
bool MakeJunction(const std::string& path, const std::string& target);

}  // namespace support
