# Turns a text file into a C++ header holding it as a string_view constant, so that pages
# served by the program live in their own files and are compiled in, byte for byte.
# Usage: cmake -DINPUT=file -DOUTPUT=header -DNAME=kConstant -P embed_text.cmake
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(([^,]+,){24})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}; do not edit.
#pragma once

#include <string_view>

namespace mcpserver::internal {

inline constexpr char ${NAME}Bytes[] = {
    ${bytes}};
inline constexpr std::string_view ${NAME}(${NAME}Bytes, sizeof(${NAME}Bytes));

}  // namespace mcpserver::internal
")
