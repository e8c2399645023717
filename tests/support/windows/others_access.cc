#include "support/others_access.h"

#include "support/windows/file_access.h"

namespace support {

bool LetOthersChange(const std::string& path) { return LetEveryoneChange(path); }

// Taking another's SID as owner needs a privilege a test does not hold, and Wine keeps no owner.
bool GiveToAnotherUser(const std::string&) { return false; }

std::optional<std::string> NoOtherAccount() {
  return "the tests act as a second account of this computer only as root through setpriv, which Windows has not";
}

bool SetAccessList(const std::string&, const std::vector<AccessEntry>&, bool) { return false; }

bool RunAsOtherAccount(const std::vector<std::string>&) { return false; }

bool RunShellAsOtherAccount(const std::string&) { return false; }

}  // namespace support
