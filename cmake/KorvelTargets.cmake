# Shared build settings for the project's own targets.

find_program(KORVEL_CCACHE ccache)
if(KORVEL_CCACHE)
  # Precompiled headers need these sloppiness settings or ccache never hits.
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${KORVEL_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

if(KORVEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(KORVEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KORVEL_FUZZ needs clang (CXX=clang++-16)")
  endif()
  # libstdc++ 12 hides std::expected unless the compiler announces C++20 concepts in
  # full; clang 16 implements what <expected> needs but still reports the older value.
  add_compile_options(-Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L
                      -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Asio and Beast are compiled once, in ai_base; every target sees the same switches.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
                        BOOST_ASIO_NO_DEPRECATED)

# Warnings as errors for our own code only.
function(korvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wnon-virtual-dtor
                                           -Wimplicit-fallthrough -Werror)
  # clang has no -Wshadow=local.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wshadow=local)
    # GCC 12 reports asio's coroutine frame delete as mismatched with its new (a false alarm
    # of its inliner; both come from asio's frame allocator).
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
    # GCC 12's object-size warnings misfire on inlined std::string code at -O2 and above;
    # they stay visible there but do not fail an optimised build.
    target_compile_options(
      ${target} PRIVATE
      $<$<NOT:$<CONFIG:Debug>>:-Wno-error=stringop-overflow -Wno-error=restrict -Wno-error=array-bounds -Wno-error=stringop-overread>)
  endif()
endfunction()

# The headers nearly every translation unit pulls in, precompiled once in ai_base (built
# first, linked by everything) and reused by the other targets. Reuse needs the same
# compiler switches: every target gets them from this file, and a -D of its own does not
# invalidate the header (-Winvalid-pch shows when it does).
function(korvel_pch target)
  if(target STREQUAL "ai_base")
    target_precompile_headers(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch.hpp)
  else()
    target_precompile_headers(${target} REUSE_FROM ai_base)
  endif()
  # ccache caches a clang PCH, and the sources built with it, only when the PCH keeps no
  # timestamp of its header.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
endfunction()

# One unit-test executable per library. CTest runs it once per test suite: a process per
# case costs more in start-up under the sanitizers than most cases take to run. The suites
# are listed when the program is built (cmake/KorvelTestSuites.cmake).
set(KORVEL_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/KorvelTestSuites.cmake)

#
# TIMING_SUITES names the suites that measure time (a bound on how long something takes): they
# get the label "timing" as well, and the optimised build of scripts/test runs them there
# (ctest -L timing), since such a bound can hold under the sanitizers and fail in the program
# users run.
function(korvel_test_executable target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;TIMING_SUITES" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  korvel_warnings(${target})
  korvel_pch(${target})

  set(suites ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  # Commas: a list would be split into arguments of the command.
  string(REPLACE ";" "," timing "${ARG_TIMING_SUITES}")
  add_custom_command(
    OUTPUT ${suites}
    COMMAND ${CMAKE_COMMAND} -D program=$<TARGET_FILE:${target}> -D output=${suites}
            -D label=${target} -D timeout=600 "-D timing=${timing}" -P ${KORVEL_TEST_SUITES_SCRIPT}
    DEPENDS ${target} ${KORVEL_TEST_SUITES_SCRIPT}
    COMMENT "Listing the test suites of ${target}"
    VERBATIM)
  add_custom_target(${target}_suites ALL DEPENDS ${suites})

  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  file(WRITE ${include_file}
       "if(EXISTS [==[${suites}]==])\n"
       "  include([==[${suites}]==])\n"
       "else()\n"
       "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
