# Lists the tests of a GoogleTest binary and writes the ctest script that runs them: the suites
# of a binary together in one process, `<component>`, and each case of the suites named in ALONE
# in a process of its own, `<component>/<Suite>.<Case>`. A sanitizer process costs a tenth to a
# third of a second to start and to check for leaks at exit, more than most suites take, so a
# process per case, or even per suite, spent much of the test phase starting processes. The ALONE
# suites' cases are long (children killed at every step of a long sequence) and run side by side
# with the rest.
#
# Run at build time, after the binary is linked:
#   cmake -DEXECUTABLE=... -DCOMPONENT=... -DOUTPUT=... -DWORKING_DIRECTORY=... "-DALONE=a;b"
#         "-DENVIRONMENT=..." -DCOST=... -DTIMEOUT=... ["-DEMULATOR=program;argument..."]
#         ["-DRESOURCE_LOCK=name"] -P gtest_suites.cmake
# EMULATOR is the command that runs a program of a cross build (CMAKE_CROSSCOMPILING_EMULATOR);
# RESOURCE_LOCK a resource every test of the binary holds while it runs.

cmake_minimum_required(VERSION 3.25)

execute_process(
  COMMAND ${EMULATOR} "${EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  TIMEOUT 60
  RESULT_VARIABLE status
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "Listing the tests of ${EXECUTABLE} failed (${status}):\n${listing}${errors}")
endif()

# A Windows program ends its lines with CR LF.
string(REPLACE "\r" "" listing "${listing}")

# A suite line starts in the first column and ends with "." (a typed or parameterised suite may
# carry a "# ..." comment after it); its cases follow, indented, each perhaps with a comment.
# GoogleTest's own main() first says where it comes from.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
set(suite "")

set(command "")
foreach(word IN LISTS EMULATOR ITEMS "${EXECUTABLE}")
  string(APPEND command "[==[${word}]==] ")
endforeach()

# The user's Credential Manager is one store, shared by every process: each test process (and the
# children it starts with its environment) keeps to a namespace of its own there, so tests running
# at once never meet each other's records (builds with test hooks only).
macro(add_one name filter)
  string(APPEND script
    "add_test([==[${name}]==] ${command}[==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES"
    " WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]"
    " ENVIRONMENT [==[${ENVIRONMENT};MORVANE_TEST_CREDENTIAL_NAMESPACE=test/${name}/]==]"
    " COST ${COST} TIMEOUT ${TIMEOUT}${lock})\n")
endmacro()

set(lock "")
if(RESOURCE_LOCK)
  set(lock " RESOURCE_LOCK [==[${RESOURCE_LOCK}]==]")
endif()

set(together OFF)
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*$" "" line "${line}")
  if(line STREQUAL "" OR line MATCHES "^Running main\\(\\) from ")
    continue()
  endif()
  if(line MATCHES "^  (.+)$")
    set(name "${CMAKE_MATCH_1}")
    if(suite IN_LIST ALONE)
      add_one("${COMPONENT}/${suite}.${name}" "${suite}.${name}")
    endif()
  elseif(line MATCHES "^([^ ]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    if(NOT suite IN_LIST ALONE)
      set(together ON)
    endif()
  else()
    message(FATAL_ERROR "Unexpected line in the test listing of ${EXECUTABLE}: ${line}")
  endif()
endforeach()

# Every other suite, in one process. Beside ALONE cases it starts before them: its many suites
# take longer than any one case, and the cases fill the other slots meanwhile (under Wine the sync
# engine's process took 396 s of a 436 s test phase, and had waited 39 s behind its own cases).
if(together)
  set(filter "*")
  if(ALONE)
    list(TRANSFORM ALONE APPEND ".*" OUTPUT_VARIABLE excluded)
    list(JOIN excluded ":" excluded)
    set(filter "-${excluded}")
    math(EXPR COST "${COST} + 1")
  endif()
  add_one("${COMPONENT}" "${filter}")
endif()

file(WRITE "${OUTPUT}" "${script}")
