// Turning Windows error codes into the layer's errors: the message names the operation and the
// path and keeps the system's text; codes callers must tell apart carry a sentinel. Also the
// path conversion every call that takes a path goes through.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace platform::windows {

// "<operation> <path>: <system text>", tagged with the sentinel of `code` when it has one.
base::Error SystemError(std::string_view operation, std::string_view path, DWORD code);
// The same for operations that name no path: "<operation>: <system text>".
base::Error SystemError(std::string_view operation, DWORD code);
// SystemError with the calling thread's last error.
base::Error LastError(std::string_view operation, std::string_view path);
base::Error LastError(std::string_view operation);
// "<operation> <path>: <sentinel text>", tagged with the sentinel.
base::Error PathError(std::string_view operation, std::string_view path, const base::Sentinel& sentinel);
// What the Windows back end does not do yet: "<operation>: operation not supported", kUnsupported.
base::Error NotYetSupported(std::string_view operation);

// The path in the form the wide calls take, a relative one made absolute against the working
// directory (the system's current directory is not it, see working_directory.h), then settled as
// the system settles a path ("/" to "\", "." and "..", trailing dots and spaces) and handed over
// in its long form ("\\?\C:\...", "\\?\UNC\host\share\..."), which no length short of the
// file system's own limit refuses. A device name the system recognises ("\\.\CON") and a path
// the caller gave in either of those forms are left as they are. kInvalidArgument for text that
// is not UTF-8 or that holds a NUL.
base::Result<std::wstring> WidePath(std::string_view operation, std::string_view path);
// The same without the long form, for the calls that take no "\\?\" path (library loading,
// shell links, signature checks, the working directory).
base::Result<std::wstring> WideWin32Path(std::string_view operation, std::string_view path);
// The same without resolving: for a link's target, which is read relative to the link.
base::Result<std::wstring> WidePathAsGiven(std::string_view operation, std::string_view path);

}  // namespace platform::windows
