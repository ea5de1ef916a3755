# Front-ends built with npm and embedded into a program.
#
# korvel_embed_npm_build(TARGET target PROJECT folder NAME name FUNCTION qualified-name)
#   Runs `npm run build` in the npm project `folder` (its node_modules installed by
#   scripts/deps with `npm ci`), with KORVEL_OUT_DIR naming the output folder in the build
#   tree, whenever a source, the lock file or the build set-up changes. Then every file of the
#   output is embedded into `target` through one generated source that defines
#   `std::span<const korvel::base::EmbeddedFile> qualified-name()` (korvel/base/embedded_files.hpp).
#   The bytes go in with the assembler's .incbin (GCC 12 has no #embed), into read-only data,
#   so the program answers them from where they lie. `name` keeps the symbols of several
#   embedded sets apart.
find_program(KORVEL_NPM npm)

function(korvel_embed_npm_build)
  cmake_parse_arguments(ARG "" "TARGET;PROJECT;NAME;FUNCTION" "" ${ARGN})
  if(NOT KORVEL_NPM)
    message(FATAL_ERROR "npm is needed to build ${ARG_PROJECT} (scripts/deps installs it)")
  endif()
  if(NOT EXISTS ${ARG_PROJECT}/node_modules)
    message(FATAL_ERROR "${ARG_PROJECT}/node_modules is missing: run scripts/deps")
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_PROJECT}/src/* ${ARG_PROJECT}/public/*)
  file(GLOB setup CONFIGURE_DEPENDS ${ARG_PROJECT}/*.json ${ARG_PROJECT}/*.ts ${ARG_PROJECT}/*.html)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}-embedded)
  set(generated ${out}/${ARG_NAME}_files.cpp)
  add_custom_command(
    OUTPUT ${generated}
    COMMAND ${CMAKE_COMMAND} -E env KORVEL_OUT_DIR=${out}/dist ${KORVEL_NPM} run --silent build
    COMMAND ${CMAKE_COMMAND} -DINPUT_DIR=${out}/dist -DOUTPUT=${generated} -DNAME=${ARG_NAME}
            -DFUNCTION=${ARG_FUNCTION} -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    WORKING_DIRECTORY ${ARG_PROJECT}
    DEPENDS ${sources} ${setup}
            ${PROJECT_SOURCE_DIR}/scripts/licence-notices.mjs
            ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Building and embedding ${ARG_NAME}"
    VERBATIM)
  set_source_files_properties(${generated} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  target_sources(${ARG_TARGET} PRIVATE ${generated})
endfunction()
