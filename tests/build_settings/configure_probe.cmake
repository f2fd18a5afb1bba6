# Configures the probe project afresh with ARGS (-D options separated by commas) and checks that it is
# refused (EXPECT=refused) or accepted (EXPECT=accepted).
string(REPLACE "," ";" ARGS "${ARGS}")
file(REMOVE_RECURSE "${WORK}")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${PROBE}" -B "${WORK}" ${ARGS}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE "${WORK}")
# CMake wraps its messages; read them as one line.
string(REGEX REPLACE "[ \n]+" " " flat "${err}")
if(EXPECT STREQUAL "refused")
  if(rc EQUAL 0 OR NOT flat MATCHES "an address on this machine, in a release configuration")
    message(FATAL_ERROR "expected the configuration to be refused (${ARGS}); status ${rc}\n${out}\n${err}")
  endif()
elseif(NOT rc EQUAL 0)
  message(FATAL_ERROR "expected the configuration to be accepted (${ARGS}); status ${rc}\n${out}\n${err}")
endif()
