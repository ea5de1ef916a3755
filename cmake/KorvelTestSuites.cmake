# Run by the build after a test program links: lists its GoogleTest cases and writes a CTest
# file with one test per suite. A suite runs in one process (its cases in order) instead of
# one process per case; gtest's own output still names each failing case.
#
# Inputs (-D): program, output, label, timeout, and timing (the suites, comma-separated, that
# also get the label "timing").

execute_process(
  COMMAND "${program}" --gtest_list_tests
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE result
  TIMEOUT 120)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${program} --gtest_list_tests failed (${result}):\n${listing}\n${listing_errors}")
endif()

# Suite lines start in column 0 and end in '.', optionally followed by a "# TypeParam" note;
# case lines are indented. Names are C++ identifiers with '/' and digits for instantiations,
# so they hold nothing CMake would read as a list separator or bracket.
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #]+)\\.( +#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(cases_${suite} 0)
  elseif(line MATCHES "^  ([^ #]+)" AND NOT suite STREQUAL "")
    # Disabled cases are listed but do not run.
    if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
      math(EXPR cases_${suite} "${cases_${suite}} + 1")
    endif()
  endif()
endforeach()

string(REPLACE "," ";" timing_suites "${timing}")
set(script "")
foreach(suite IN LISTS suites)
  set(name "${label}:${suite}")
  set(labels "${label}")
  list(FIND timing_suites "${suite}" timed)
  if(NOT timed EQUAL -1)
    string(APPEND labels ";timing")
  endif()
  string(APPEND script
         "add_test([==[${name}]==] [==[${program}]==] [==[--gtest_filter=${suite}.*]==])\n")
  # gtest prints "[  SKIPPED ] N tests" only for cases that skipped without failing; the
  # suite counts as skipped when every case that ran did. A looser pattern would hide a
  # failure, since CTest lets a skip pattern win over the exit code.
  set(count ${cases_${suite}})
  if(count EQUAL 1)
    set(skipped "\\[  SKIPPED \\] 1 test, listed below")
  else()
    set(skipped "\\[  SKIPPED \\] ${count} tests, listed below")
  endif()
  set(disabled FALSE)
  if(count EQUAL 0 OR suite MATCHES "^DISABLED_")
    set(disabled TRUE)
  endif()
  string(APPEND script
         "set_tests_properties([==[${name}]==] PROPERTIES LABELS [==[${labels}]==] "
         "TIMEOUT ${timeout} COST ${count} DISABLED ${disabled} "
         "SKIP_REGULAR_EXPRESSION [==[${skipped}]==])\n")
endforeach()

file(WRITE "${output}.new" "${script}")
file(RENAME "${output}.new" "${output}")
