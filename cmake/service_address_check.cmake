# The relay reaches exactly the service's and the hosted backend's origins. A build whose service
# is on this machine (the bundled local service) therefore reaches one local port, which is what a
# developer wants and what no release may do by accident: a release build with a loopback service
# or backend address stops here unless QUILLAN_ALLOW_LOOPBACK_SERVICE is set to ON.
#
# QUILLAN_ALLOW_LOOPBACK_SERVICE: ON or OFF when given; when not given, ON for the local build
# types (Debug, RelWithDebInfo) and OFF for Release, MinSizeRel and multi-configuration generators,
# where the configuration is chosen only when building.

function(quillan_is_loopback_address address out)
  set(${out} FALSE PARENT_SCOPE)
  # scheme://[userinfo@]host[:port][/...]
  if(NOT address MATCHES "^[A-Za-z][A-Za-z0-9+.-]*://([^/?#@]*@)?(\\[[^]/?#]*\\]|[^/?#:]*)")
    return()
  endif()
  string(TOLOWER "${CMAKE_MATCH_2}" host)
  if(host STREQUAL "localhost" OR host MATCHES "\\.localhost$" OR host MATCHES "^127\\.[0-9.]+$"
     OR host MATCHES "^\\[(0*:)*:?0*1\\]$" OR host MATCHES "^\\[::ffff:127\\.[0-9.]+\\]$"
     OR host STREQUAL "0.0.0.0" OR host STREQUAL "[::]")
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

function(quillan_check_service_addresses)
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  if(DEFINED QUILLAN_ALLOW_LOOPBACK_SERVICE)
    set(allow "${QUILLAN_ALLOW_LOOPBACK_SERVICE}")
  elseif(multi_config OR CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$")
    set(allow OFF)
  else()
    set(allow ON)
  endif()
  if(allow)
    return()
  endif()
  foreach(setting QUILLAN_API_BASE_URL QUILLAN_BACKEND_URL)
    quillan_is_loopback_address("${${setting}}" loopback)
    if(loopback)
      message(FATAL_ERROR
        "${setting} is \"${${setting}}\", an address on this machine, in a release configuration. "
        "Set the release's service and backend addresses, or configure with "
        "-DQUILLAN_ALLOW_LOOPBACK_SERVICE=ON if this build is meant to talk to a local service.")
    endif()
  endforeach()
endfunction()

quillan_check_service_addresses()
