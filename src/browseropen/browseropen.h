// Opening an http(s) URL in the user's default browser. Only web URLs with a host and without
// credentials are ever handed to the system.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace browseropen {

// The check Open applies: `raw` (not trimmed) must parse as an http or https URL with a host and
// without user information; query and fragment are kept. The result is the URL serialized
// again; any failure is "invalid browser URL".
base::Result<std::string> browserURL(std::string_view raw);

// Hands the checked URL to the system's browser opener, started detached by absolute path.
// Fails when the opener cannot start or soon reports that it could not open the URL; whether a
// browser appeared is not known otherwise. A URL that fails browserURL starts nothing.
base::Status Open(const base::Context& ctx, std::string_view raw);

}  // namespace browseropen
