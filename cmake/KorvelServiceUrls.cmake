# Service addresses built into the server. A release build refuses one that is empty, not
# https, or names a loopback host: such a value only makes sense against a test stand-in.
function(korvel_require_public_https_url name value)
  if(NOT CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    return()
  endif()
  if(value STREQUAL "")
    message(FATAL_ERROR "${name} must not be empty in a release build")
  endif()
  if(NOT value MATCHES "^https://([^/?#]+)")
    message(FATAL_ERROR "${name} must be an https address (got '${value}')")
  endif()
  # The authority without user information, then without the port.
  string(REGEX REPLACE "^.*@" "" authority "${CMAKE_MATCH_1}")
  string(TOLOWER "${authority}" authority)
  if(authority MATCHES "^\\[([^]]*)\\]")
    set(host "${CMAKE_MATCH_1}")
  else()
    string(REGEX REPLACE ":[0-9]*$" "" host "${authority}")
  endif()
  string(REGEX REPLACE "\\.$" "" host "${host}")
  if(host STREQUAL "" OR host MATCHES "^(localhost|.*\\.localhost)$" OR
     host MATCHES "^127\\.[0-9.]+$" OR host MATCHES "^0+\\.0+\\.0+\\.0+$" OR
     host MATCHES "^(::1|0:0:0:0:0:0:0:1|::ffff:127\\.[0-9.]+|::)$")
    message(FATAL_ERROR "${name} must not name a loopback host (got '${value}')")
  endif()
endfunction()
