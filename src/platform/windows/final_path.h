// The path an open handle's entry has now, as the system resolves it, in its usual form (no
// "\\?\" prefix).
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace platform::windows {

// `path` names the entry in messages.
base::Result<std::string> FinalPathOf(HANDLE handle, std::string_view path);

}  // namespace platform::windows
