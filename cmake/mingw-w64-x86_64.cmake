# Cross build for Windows x86-64 with Debian's mingw-w64 compilers (the posix thread model, which
# std::thread and std::mutex need). Programs are linked statically: a test run under Wine then
# needs no DLL of the compiler's runtime beside it. Test programs run under Wine through
# wine-run.sh, in the prefix WINEPREFIX names.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MORVANE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MORVANE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MORVANE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MORVANE_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MORVANE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Linked by LLVM's linker where the system has it (cmake/mingw-lld-link.sh says why and how).
find_program(MORVANE_MINGW_LLD NAMES ld.lld ld.lld-14 DOC "LLVM's linker, for the Windows programs")
if(MORVANE_MINGW_LLD AND NOT "${CMAKE_CURRENT_LIST_DIR}${MORVANE_MINGW_LLD}" MATCHES ",")
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -wrapper ${CMAKE_CURRENT_LIST_DIR}/mingw-lld-link.sh,${MORVANE_MINGW_LLD}")
endif()

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh")
