# The libraries of the Windows build that Debian ships for Linux only, taken so that both builds
# compute the same answers: nlohmann-json is headers only and used from the build machine;
# utf8proc is compiled from Debian's source package of the version the Linux build links, fetched
# by scripts/setup; libgcrypt (Ed25519) is Debian's static mingw-w64 build. The tests' fake
# service takes the date library's headers from the build machine and cpp-httplib from Debian's
# source package (the build machine has its declarations only, its code being in a Linux
# library). The system's own libraries (WinHTTP, BCrypt, ...) are linked by the components that
# use them.

# nlohmann-json: its headers, reached through a link in the build tree, since adding the build
# machine's /usr/include to the search path would put glibc's headers before mingw-w64's.
set(MORVANE_NLOHMANN_INCLUDE "/usr/include/nlohmann" CACHE PATH "The nlohmann-json headers of the build machine")
set(ext_include "${PROJECT_BINARY_DIR}/ext-include")
if(NOT EXISTS "${MORVANE_NLOHMANN_INCLUDE}/json.hpp")
  message(FATAL_ERROR "nlohmann-json not found at ${MORVANE_NLOHMANN_INCLUDE} (scripts/setup installs it)")
endif()
if(NOT EXISTS "${ext_include}/nlohmann")
  file(MAKE_DIRECTORY "${ext_include}")
  file(CREATE_LINK "${MORVANE_NLOHMANN_INCLUDE}" "${ext_include}/nlohmann" SYMBOLIC)
endif()
# The date library's headers (the parts that need no time-zone database), for the fake service.
set(MORVANE_DATE_INCLUDE "/usr/include/date" CACHE PATH "The date library headers of the build machine")
if(EXISTS "${MORVANE_DATE_INCLUDE}/date.h" AND NOT EXISTS "${ext_include}/date")
  file(CREATE_LINK "${MORVANE_DATE_INCLUDE}" "${ext_include}/date" SYMBOLIC)
endif()
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE "${ext_include}")
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

# utf8proc, compiled here from the source archive.
file(GLOB utf8proc_archives "${PROJECT_SOURCE_DIR}/build/deps/utf8proc_*.orig.tar.gz")
list(SORT utf8proc_archives)
list(POP_BACK utf8proc_archives utf8proc_default)
set(MORVANE_UTF8PROC_ARCHIVE "${utf8proc_default}" CACHE FILEPATH "Source archive of utf8proc (scripts/setup fetches it)")
if(NOT EXISTS "${MORVANE_UTF8PROC_ARCHIVE}")
  message(FATAL_ERROR "utf8proc source archive not found (MORVANE_UTF8PROC_ARCHIVE; scripts/setup fetches it)")
endif()
set(utf8proc_root "${PROJECT_BINARY_DIR}/deps/utf8proc")
if(NOT EXISTS "${utf8proc_root}/archive.txt" OR NOT EXISTS "${utf8proc_root}/source/utf8proc.c")
  file(REMOVE_RECURSE "${utf8proc_root}")
  file(ARCHIVE_EXTRACT INPUT "${MORVANE_UTF8PROC_ARCHIVE}" DESTINATION "${utf8proc_root}/unpacked")
  file(GLOB utf8proc_unpacked LIST_DIRECTORIES true "${utf8proc_root}/unpacked/*")
  file(RENAME "${utf8proc_unpacked}" "${utf8proc_root}/source")
  file(WRITE "${utf8proc_root}/archive.txt" "${MORVANE_UTF8PROC_ARCHIVE}\n")
endif()
add_library(morvane_utf8proc STATIC "${utf8proc_root}/source/utf8proc.c")
target_compile_definitions(morvane_utf8proc PUBLIC UTF8PROC_STATIC)
target_include_directories(morvane_utf8proc SYSTEM PUBLIC "${utf8proc_root}/source")
# Another project's code, compiled as its authors compile it: our warnings are not its concern.
target_compile_options(morvane_utf8proc PRIVATE -w)
add_library(morvane::utf8proc ALIAS morvane_utf8proc)

# libgcrypt and libgpg-error, static.
find_library(MORVANE_GCRYPT_LIBRARY NAMES libgcrypt.a REQUIRED)
find_library(MORVANE_GPG_ERROR_LIBRARY NAMES libgpg-error.a REQUIRED)
add_library(morvane_gcrypt INTERFACE)
target_link_libraries(morvane_gcrypt INTERFACE "${MORVANE_GCRYPT_LIBRARY}" "${MORVANE_GPG_ERROR_LIBRARY}" ws2_32)
add_library(morvane::gcrypt ALIAS morvane_gcrypt)

# cpp-httplib, for the fake service: the whole header-only library from its source archive, the
# version the Linux build links.
file(GLOB httplib_archives "${PROJECT_SOURCE_DIR}/build/deps/cpp-httplib_*.orig.tar.*")
list(SORT httplib_archives)
set(httplib_default "")
if(httplib_archives)
  list(POP_BACK httplib_archives httplib_default)
endif()
set(MORVANE_HTTPLIB_ARCHIVE "${httplib_default}" CACHE FILEPATH "Source archive of cpp-httplib (scripts/setup fetches it)")
if(MORVANE_BUILD_TESTS)
  if(NOT EXISTS "${MORVANE_HTTPLIB_ARCHIVE}")
    message(FATAL_ERROR "cpp-httplib source archive not found (MORVANE_HTTPLIB_ARCHIVE; scripts/setup fetches it)")
  endif()
  set(httplib_root "${PROJECT_BINARY_DIR}/deps/cpp-httplib")
  if(NOT EXISTS "${httplib_root}/archive.txt" OR NOT EXISTS "${httplib_root}/include/httplib.h")
    file(REMOVE_RECURSE "${httplib_root}")
    file(ARCHIVE_EXTRACT INPUT "${MORVANE_HTTPLIB_ARCHIVE}" DESTINATION "${httplib_root}/unpacked" PATTERNS "*/httplib.h")
    file(GLOB httplib_header "${httplib_root}/unpacked/*/httplib.h")
    file(COPY "${httplib_header}" DESTINATION "${httplib_root}/include")
    file(REMOVE_RECURSE "${httplib_root}/unpacked")
    file(WRITE "${httplib_root}/archive.txt" "${MORVANE_HTTPLIB_ARCHIVE}\n")
  endif()
  add_library(morvane_httplib INTERFACE)
  target_include_directories(morvane_httplib SYSTEM INTERFACE "${httplib_root}/include")
  target_link_libraries(morvane_httplib INTERFACE ws2_32)
  add_library(morvane::httplib ALIAS morvane_httplib)
endif()
