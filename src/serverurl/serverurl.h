// Server URLs and HTTPS origins: normalising a configured server URL into the base that API paths
// are appended to, accepting only canonical HTTPS origins where an origin is an identity, and
// rendering any URL safely for display (never with credentials, query or fragment).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace serverurl {

// An absolute http(s) URL with a host and without user information, query or fragment, in normal
// form: white space around it and every trailing "/" removed, scheme lower-cased, port and path
// kept. A parse failure is "parse server URL: <parser message>" with the parser's error as cause.
base::Result<std::string> Parse(std::string_view raw);

// Accepts exactly "https://" followed by a lower-case DNS host name of at least two labels, and
// returns the input unchanged. Anything else is refused, never repaired.
base::Result<std::string> ParseHTTPSOrigin(std::string_view raw);

// Whether an installation credential may travel to this server URL: over https, or over plain
// http only to a loopback host (localhost, ::1, 127.x.x.x), where it never crosses a network in
// the clear. Anything Parse refuses is refused here too.
bool CarriesCredentialsSafely(std::string_view raw);

// Scheme, host and path of an http(s) URL without user information, query, fragment or trailing
// "/"; empty for blank input and "<invalid>" for anything else. Never fails.
std::string ForDisplay(std::string_view raw);

}  // namespace serverurl
