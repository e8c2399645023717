# Turns the canonical time-zone list into a C++ source holding its exact bytes.
# Usage: cmake -DINPUT=<list> -DOUTPUT=<source> -P embed_timezones.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from canonical_timezones.txt by embed_timezones.cmake; do not edit.\n"
  "#include <cstddef>\n\n"
  "namespace task {\n"
  "extern const char kCanonicalTaskTimezoneBytes[];\n"
  "extern const std::size_t kCanonicalTaskTimezoneSize;\n"
  "const char kCanonicalTaskTimezoneBytes[] = {${bytes}'\\0'};\n"
  "const std::size_t kCanonicalTaskTimezoneSize = ${size};\n"
  "}  // namespace task\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
