# Test seams: environment variables only the tests set, through which a test stands in for a part
# of the desktop (QUILLAN_TEST_OPEN_HANDLER: the program "Open" runs instead of the system's
# default one). Compiled only into a build made for tests, never into the one that is packaged.
#
# QUILLAN_TEST_SEAMS: ON for the local build types (Debug, RelWithDebInfo: the build the tests
# run against), forced OFF for Release, MinSizeRel and multi-configuration generators. With it
# OFF the program is checked after every link: its binary must not hold "QUILLAN_TEST_".

get_property(_quillan_multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
if(_quillan_multi_config OR CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$")
  if(QUILLAN_TEST_SEAMS)
    message(WARNING "QUILLAN_TEST_SEAMS is turned off: a ${CMAKE_BUILD_TYPE} build carries no test seams")
  endif()
  set(QUILLAN_TEST_SEAMS OFF CACHE BOOL "Compile the test seams in (builds made for tests only)" FORCE)
else()
  option(QUILLAN_TEST_SEAMS "Compile the test seams in (builds made for tests only)" ON)
endif()

# After linking `target` (built without seams): fails the build when its binary names one.
function(quillan_check_no_test_seams target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DBINARY=$<TARGET_FILE:${target}> -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/check_no_test_seams.cmake
    COMMENT "Checking that ${target} holds no test seam"
    VERBATIM)
endfunction()
