# Runs scripts/check-modules on a tree and compares its exit status, and optionally what it
# reports, with what is expected.
#
# Inputs (-D): check (the script), root (the tree), status, expected (optional: a file that
# its standard error must equal).
execute_process(COMMAND ${check} --root ${root} RESULT_VARIABLE result OUTPUT_VARIABLE output
                ERROR_VARIABLE errors)
if(NOT result STREQUAL status)
  message(FATAL_ERROR "check-modules exited with ${result} instead of ${status}:\n${output}${errors}")
endif()
if(DEFINED expected)
  file(READ ${expected} wanted)
  if(NOT errors STREQUAL wanted)
    message(FATAL_ERROR "check-modules reported:\n${errors}\ninstead of:\n${wanted}")
  endif()
endif()
