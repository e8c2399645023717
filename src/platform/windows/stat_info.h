// What the system tells of an open handle, as the portable FileInfo. Windows keeps no permission
// bits: the mode stands for what the read-only attribute allows (0600 or 0400 for a file, 0700
// for a directory), with the group and other write bits (022) when the access list lets anybody
// but the owner and the system change the entry; the user id is the owner's kind (security.h).
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "platform/file_info.h"

namespace platform::windows {

// `path` names the entry in messages. A handle opened without READ_CONTROL reads as owned by
// somebody else.
base::Result<FileInfo> InfoOfHandle(HANDLE handle, std::string_view path);
// The same for a handle whose volume is known already (its serial number, the identity's device):
// a handle's volume never changes, and an entry opened by one name relative to a directory without
// following a reparse point (entry_handle.h) lies on that directory's volume. Asking the system for
// a volume's serial number costs a round trip to the mount manager under Wine, far more than all
// the rest of a status.
base::Result<FileInfo> InfoOnVolume(HANDLE handle, DWORD volume, std::string_view path);
// The serial number of the volume the entry open at `handle` lies on.
base::Result<DWORD> VolumeOfHandle(HANDLE handle, std::string_view path);
// VolumeOfHandle asked once for a handle that is kept: `known` holds the answer afterwards.
base::Result<DWORD> KeptVolume(HANDLE handle, std::optional<std::uint32_t>& known, std::string_view path);
// The kind of the entry open at `handle` alone, for a check that needs no more (a link, a
// directory): a FileInfo of which only the type and reparse_point are filled.
base::Result<FileInfo> KindOfHandle(HANDLE handle, std::string_view path);

// The mode an entry with these attributes is reported with.
Mode ModeOfAttributes(DWORD attributes);
// The read-only attribute set or cleared as the owner's write bit of `mode` says.
DWORD AttributesWithMode(DWORD attributes, Mode mode);

// Sets the attributes of an open handle (opened with FILE_WRITE_ATTRIBUTES).
base::Status SetHandleAttributes(HANDLE handle, std::string_view path, DWORD attributes);

// Gives a file just created with `mode` the read-only attribute when `mode` asks for it and the
// creation did not set it (Wine derives both the attribute and the access list from one Unix mode,
// and a private access list lets the owner write).
base::Status KeepReadOnly(HANDLE handle, std::string_view path, Mode mode);

}  // namespace platform::windows
