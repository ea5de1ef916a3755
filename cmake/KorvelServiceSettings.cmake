# Addresses that both the server and the updater build in, defined once so the two programs
# cannot disagree: the maker's service base address (the server's catalog client and the
# updater's release fetches) and the updater's control socket (the server connects, the
# updater listens). Neither is settable at run time. Sets `wevra_base_url` and
# `updater_socket_path` for the programs' generated sources.
option(KORVEL_WEVRA_TEST_KEY "Build in signing keys made for the tests" ${KORVEL_TESTS})

# The base address stays empty until the maker names it (every service request then fails as
# unreachable and nothing is contacted), and a release build must name it; test builds point
# it at the stand-in's host.
set(KORVEL_WEVRA_BASE_URL "" CACHE STRING "Base address of the maker's catalog service")
if(KORVEL_WEVRA_TEST_KEY AND KORVEL_WEVRA_BASE_URL STREQUAL "")
  set(wevra_base_url "https://wevra.test")
else()
  set(wevra_base_url "${KORVEL_WEVRA_BASE_URL}")
endif()
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  # https, a host name (no address, no test host), no port, path, query or user. A release
  # without the address would never see a catalog or a release, so it is required here.
  if(NOT wevra_base_url MATCHES "^https://([a-z0-9-]+\\.)+[a-z][a-z0-9-]*$" OR
     wevra_base_url MATCHES "\\.(test|invalid|localhost)$" OR
     wevra_base_url MATCHES "^https://localhost")
    message(FATAL_ERROR "A release build needs KORVEL_WEVRA_BASE_URL as https://<host name> with "
                        "no path, port or test host (got '${wevra_base_url}')")
  endif()
endif()

# The control socket's path is fixed for the installed programs; test builds put it in the
# build folder, where a test binds a folder of its own over it in a mount namespace.
set(KORVEL_UPDATER_SOCKET_PATH "" CACHE STRING "The updater's control socket (empty: the default)")
set(updater_socket_default "/run/korvel-ai-updater/control.sock")
if(NOT KORVEL_UPDATER_SOCKET_PATH STREQUAL "")
  set(updater_socket_path "${KORVEL_UPDATER_SOCKET_PATH}")
elseif(KORVEL_TESTS)
  set(updater_socket_path "${CMAKE_BINARY_DIR}/updater-control/control.sock")
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/updater-control)
else()
  set(updater_socket_path "${updater_socket_default}")
endif()
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$" AND
   NOT updater_socket_path STREQUAL updater_socket_default)
  message(FATAL_ERROR "A release build talks to the updater on ${updater_socket_default} only "
                      "(got '${updater_socket_path}')")
endif()
