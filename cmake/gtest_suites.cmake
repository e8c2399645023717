# Lists the tests of a GoogleTest binary and writes the ctest script that runs them one test suite
# per process: `<component>/<Suite>` runs `--gtest_filter=<Suite>.*`. A sanitizer process costs
# about a third of a second to start and to check for leaks at exit, more than most cases take,
# so one process per case spent most of the test phase starting processes. The suites named in
# ALONE keep a process per case, `<component>/<Suite>.<Case>`: their cases are long (children
# killed at every step, limits written out in full) and run side by side with the rest.
#
# Run at build time, after the binary is linked:
#   cmake -DEXECUTABLE=... -DCOMPONENT=... -DOUTPUT=... -DWORKING_DIRECTORY=... "-DALONE=a;b"
#         "-DENVIRONMENT=..." -DCOST=... -DTIMEOUT=... -P gtest_suites.cmake

cmake_minimum_required(VERSION 3.25)

execute_process(
  COMMAND "${EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  TIMEOUT 60
  RESULT_VARIABLE status
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "Listing the tests of ${EXECUTABLE} failed (${status}):\n${listing}${errors}")
endif()

# A suite line starts in the first column and ends with "." (a typed or parameterised suite may
# carry a "# ..." comment after it); its cases follow, indented, each perhaps with a comment.
# GoogleTest's own main() first says where it comes from.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
set(suite "")

macro(add_one name filter)
  string(APPEND script
    "add_test([==[${COMPONENT}/${name}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${COMPONENT}/${name}]==] PROPERTIES"
    " WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==] ENVIRONMENT [==[${ENVIRONMENT}]==]"
    " COST ${COST} TIMEOUT ${TIMEOUT})\n")
endmacro()

foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*$" "" line "${line}")
  if(line STREQUAL "" OR line MATCHES "^Running main\\(\\) from ")
    continue()
  endif()
  if(line MATCHES "^  (.+)$")
    set(name "${CMAKE_MATCH_1}")
    if(suite IN_LIST ALONE)
      add_one("${suite}.${name}" "${suite}.${name}")
    endif()
  elseif(line MATCHES "^([^ ]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    if(NOT suite IN_LIST ALONE)
      add_one("${suite}" "${suite}.*")
    endif()
  else()
    message(FATAL_ERROR "Unexpected line in the test listing of ${EXECUTABLE}: ${line}")
  endif()
endforeach()

file(WRITE "${OUTPUT}" "${script}")
