// Small text tests shared by the endpoint families. Private to the component.
#pragma once

#include <string_view>

namespace apiclient::internal {

// Whether `text` has Unicode white space at neither end.
bool IsTrimmed(std::string_view text);

}  // namespace apiclient::internal
