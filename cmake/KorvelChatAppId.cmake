# korvel_check_chat_app_id(value): stops configuring unless GLib would accept `value` as an
# application identifier (g_application_id_is_valid): at most 255 characters, two or more
# elements separated by dots, each of ASCII letters, digits, "_" and "-", none empty and
# none beginning with a digit.
function(korvel_check_chat_app_id value)
  string(LENGTH "${value}" length)
  if(length EQUAL 0)
    message(FATAL_ERROR "KORVEL_CHAT_APP_ID is empty")
  endif()
  set(element "[A-Za-z_-][A-Za-z0-9_-]*")
  if(length GREATER 255 OR NOT value MATCHES "^${element}(\\.${element})+$")
    message(FATAL_ERROR "KORVEL_CHAT_APP_ID \"${value}\" is no application identifier GLib accepts")
  endif()
endfunction()

# As a script (cmake -DKORVEL_CHAT_APP_ID=... -P KorvelChatAppId.cmake) it checks one value.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  korvel_check_chat_app_id("${KORVEL_CHAT_APP_ID}")
endif()
