# Writes the SHA-256 of the notifier program this build has just linked into a C++ header that
# only the main program compiles, so the main program expects exactly the notifier shipped beside
# it while the notifier's own bytes hold no digest. A digest given to the build (the notifier's
# digest as another build reported it) must be the one computed here, or the build fails.
# Usage: cmake -DNOTIFIER=program -DOUTPUT=header [-DEXPECTED=digest] -P notifier_digest.cmake
file(SHA256 "${NOTIFIER}" digest)
if(NOT "${EXPECTED}" STREQUAL "" AND NOT "${EXPECTED}" STREQUAL "${digest}")
  message(FATAL_ERROR "MORVANE_NATIVE_NOTIFIER_SHA256 is ${EXPECTED}, but the notifier this build links, "
                      "${NOTIFIER}, has the SHA-256 ${digest}")
endif()
get_filename_component(notifier_name "${NOTIFIER}" NAME)
file(WRITE "${OUTPUT}.tmp" "// Generated from the ${notifier_name} of this build once it is linked; do not edit.
#pragma once

#include <string_view>

namespace shipped {

inline constexpr std::string_view kNotifierSHA256 = \"${digest}\";

}  // namespace shipped
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
