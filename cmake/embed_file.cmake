# Turns a file into a C++ header holding its exact bytes as a std::string_view constant, so that
# pages and data the program serves live in their own files and are compiled in.
# Usage: cmake -DINPUT=file -DOUTPUT=header -DNAME=kConstant -P embed_file.cmake
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(([^,]+,){24})" "\\1\n    " bytes "${bytes}")
get_filename_component(input_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp" "// Generated from ${input_name}; do not edit.
#pragma once

#include <string_view>

namespace embedded {

inline constexpr char ${NAME}Bytes[] = {
    ${bytes}};
inline constexpr std::string_view ${NAME}(${NAME}Bytes, sizeof(${NAME}Bytes));

}  // namespace embedded
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
