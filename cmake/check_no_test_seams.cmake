# cmake -DBINARY=<file> -P check_no_test_seams.cmake: fails when the file holds the name of a test
# seam ("QUILLAN_TEST_..."), which a build without QUILLAN_TEST_SEAMS must not.
if(NOT DEFINED BINARY OR NOT EXISTS "${BINARY}")
  message(FATAL_ERROR "check_no_test_seams: no file \"${BINARY}\"")
endif()
file(STRINGS "${BINARY}" seams REGEX "QUILLAN_TEST_[A-Z_]+")
if(seams)
  list(LENGTH seams count)
  list(GET seams 0 first)
  string(REGEX MATCH "QUILLAN_TEST_[A-Z_]+" name "${first}")
  message(FATAL_ERROR "${BINARY} holds a test seam (${name}, ${count} string(s)); it must be built without QUILLAN_TEST_SEAMS")
endif()
message(STATUS "${BINARY}: no test seam")
