// Text tests shared by the path and metadata rules of the manifest.
#pragma once

#include <string_view>

namespace content::internal {

// Whether `text` is valid UTF-8 free of control characters (C0, DEL and C1).
bool IsControlFreeUTF8(std::string_view text);

}  // namespace content::internal
