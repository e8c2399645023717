// The binary form the IANA database is installed in (TZif, RFC 8536): whether a zone file's bytes
// are whole and consistent, so that the zone they describe can be loaded.
#pragma once

#include <string_view>

namespace task {

// Whether `bytes` are a complete TZif file: a known version, counts that agree with each other,
// every block and (from version 2) the second header and the footer present, and every
// transition and local time type pointing where it may. Nothing may follow the footer.
bool WholeTzif(std::string_view bytes);

}  // namespace task
