// Removal of Unicode white space at both ends of a UTF-8 text.
#pragma once

#include <string_view>

namespace serverurl::internal {

std::string_view TrimSpace(std::string_view text);

}  // namespace serverurl::internal
