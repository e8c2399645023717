// Entries of other accounts, as another account or a careless tool might leave them beside a
// person's folder. One source per system, picked by the build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace support {

// Lets everybody change the entry at `path` (not followed): every permission bit here, an access
// list letting Everyone change it on Windows. False when the system refuses.
bool LetOthersChange(const std::string& path);

// Gives the entry at `path` (not followed) to another user; false where this process may not
// (only root may here, and no Windows this runs on lets a test do it).
bool GiveToAnotherUser(const std::string& path);

// One entry of a POSIX access list, as setfacl names them: its tag (the kernel's: 0x01 the owner,
// 0x02 a named user, 0x04 the owning group, 0x08 a named group, 0x10 the mask, 0x20 others), its
// permissions (read 4, write 2, search 1) and, for a named user or group, its id.
struct AccessEntry {
  std::uint16_t tag = 0;
  std::uint16_t permissions = 0;
  std::uint32_t id = 0xffffffff;
};
// Gives the entry at `path` (not followed) the access list `entries` (`for_new_entries`: the list
// it hands to entries made in it), as setfacl would, in the kernel's own form of the extended
// attribute. False where the system or the file system keeps no such list (Windows, among them).
bool SetAccessList(const std::string& path, const std::vector<AccessEntry>& entries, bool for_new_entries = false);

// Why this process cannot act as another real account of this computer, one with an entry in the
// user database ("nobody"); nothing when it can: it runs as root, and setpriv and that account
// are there. Never on Windows.
std::optional<std::string> NoOtherAccount();

// Runs `argv` (a program by absolute path, then its arguments) as that account, through setpriv,
// with this process's environment and standard streams, and waits for it: whether it ran and
// succeeded. Only where NoOtherAccount answers nothing.
bool RunAsOtherAccount(const std::vector<std::string>& argv);

// The same, for a shell script of that account's (run by /bin/sh with a file-creation mask of 0,
// so that what it makes has the modes it names).
bool RunShellAsOtherAccount(const std::string& script);

}  // namespace support
