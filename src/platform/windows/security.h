// Who owns an entry and who else may use it, read from its security descriptor, the owner-only
// descriptor the program's private files and directories get, and the user a process runs as. Windows keeps no permission bits;
// the layer's modes map onto descriptors with one rule: a mode that gives the group and others
// nothing asks for a private entry (owned by the user, a protected access list granting only the
// user and the system), any other mode for the access list the folder passes on.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/file_info.h"

namespace platform::windows {

// What a status query keeps of the owner (FileInfo::uid): Windows names owners by SID.
inline constexpr std::uint32_t kOwnerSystem = 0;       // the system, its administrators or its installer
inline constexpr std::uint32_t kOwnerCurrentUser = 1;  // the user the process runs as
inline constexpr std::uint32_t kOwnerOther = 2;        // anybody else, or an owner that could not be read

inline bool WantsPrivate(Mode mode) { return (mode & 077) == 0; }

struct EntryAccess {
  std::uint32_t owner = kOwnerOther;
  bool others_may_write = true;  // an entry of the access list lets anybody else change the entry
  // Owned by the user, and the access list holds exactly two access-allowed entries, neither
  // inherited, granting at least every file right, one to the user and one to the system.
  bool owner_only = false;
};

// Reads the owner and access list of an open handle (opened with READ_CONTROL).
base::Result<EntryAccess> AccessOfHandle(HANDLE handle, std::string_view path);

// The attributes that create an entry private, for a creation that `mode` asks to be private;
// nullptr (the folder's access list) otherwise. Built once; never freed.
SECURITY_ATTRIBUTES* CreationSecurity(Mode mode, bool directory);

// Makes the entry open at `handle` (with READ_CONTROL, WRITE_DAC and WRITE_OWNER) private: owned
// by the user, with the private descriptor's list, set again unless it is exactly that already;
// for a mode that is not private, lets the folder's access list in again where a private one had
// shut it out.
base::Status ApplyMode(HANDLE handle, std::string_view path, Mode mode, bool directory);

// The access list of the entry open at `handle` (with READ_CONTROL) as it is, with its protection
// from what the folder above hands down: a self-relative security descriptor holding only those.
base::Result<std::string> ReadAccessList(HANDLE handle, std::string_view path);
// Gives the entry open at `handle` (with READ_CONTROL and WRITE_DAC) the access list ReadAccessList
// read; the entries the folder above hands down are those it hands down now.
base::Status GiveAccessList(HANDLE handle, std::string_view path, const std::string& descriptor);

// The user an access token belongs to, and the user process `process_id` runs as, by the text
// form of their SID as CurrentUserId names users.
base::Result<std::string> TokenUserSid(HANDLE token);
base::Result<std::string> ProcessUserSid(DWORD process_id);

}  // namespace platform::windows
