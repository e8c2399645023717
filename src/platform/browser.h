// Handing a URL to the desktop's browser. The caller has already checked the URL (an http(s) URL
// with a host); this only starts the system's opener with the URL as one argument, never through
// a shell and never found through PATH.
#pragma once

#include <span>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace platform {

// The directories searched, in order, for the opener program.
std::span<const std::string> DefaultBrowserOpenerDirs();

// Starts the opener detached. Fails when it cannot be started, or when it ends with a failure
// within a few seconds (it found no way to open the URL); whether a browser appeared is not
// known otherwise. Refuses an empty URL or one starting with '-' (it would read as an option).
base::Status OpenUrlInBrowser(const base::Context& ctx, const std::string& url,
                              std::span<const std::string> opener_dirs = DefaultBrowserOpenerDirs());

}  // namespace platform
