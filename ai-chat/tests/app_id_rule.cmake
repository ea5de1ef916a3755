# Runs the KORVEL_CHAT_APP_ID check (CHECK_SCRIPT) on identifiers GLib accepts and on ones it
# refuses (g_application_id_is_valid); each must pass or stop configuring accordingly.
cmake_minimum_required(VERSION 3.25)

set(accepted "ai.korvel.Chat" "a.b" "org._7zip.Archiver" "com.example.My-App"
             "x.y.z.w.v" "A_B.C-D")
string(REPEAT "a" 127 half)
list(APPEND accepted "${half}.${half}")
set(refused "" "Chat" "ai..Chat" ".ai.Chat" "ai.Chat." "ai.7zip" "7ai.Chat" "ai.korvel Chat"
            "ai.korvel/Chat" "ai.körvel.Chat" "ai.korvel.Chat\"")
list(APPEND refused "${half}.${half}a")

function(check id want)
  execute_process(COMMAND ${CMAKE_COMMAND} "-DKORVEL_CHAT_APP_ID=${id}" -P ${CHECK_SCRIPT}
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  if(want AND NOT result EQUAL 0)
    message(SEND_ERROR "refused \"${id}\", which GLib accepts")
  elseif(NOT want AND result EQUAL 0)
    message(SEND_ERROR "accepted \"${id}\", which GLib refuses")
  endif()
endfunction()

foreach(id IN LISTS accepted)
  check("${id}" TRUE)
endforeach()
foreach(id IN LISTS refused)
  check("${id}" FALSE)
endforeach()
