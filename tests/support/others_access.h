// Entries of other accounts, as another account or a careless tool might leave them beside a
// person's folder. One source per system, picked by the build.
#pragma once

#include <string>

namespace support {

// Lets everybody change the entry at `path` (not followed): every permission bit here, an access
// list letting Everyone change it on Windows. False when the system refuses.
bool LetOthersChange(const std::string& path);

// Gives the entry at `path` (not followed) to another user; false where this process may not
// (only root may here, and no Windows this runs on lets a test do it).
bool GiveToAnotherUser(const std::string& path);

}  // namespace support
