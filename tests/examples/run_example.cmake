# Runs korvane-host with ARGS and fails unless it exits 0. With EXPECT, the
# run also writes its events to EVENTS, and each regular expression of
# EXPECT must match that file. EMULATOR, ARGS and EXPECT are lists joined
# by "|".
foreach(list EMULATOR ARGS EXPECT)
  string(REPLACE "|" ";" ${list} "${${list}}")
endforeach()
if(EXPECT)
  file(REMOVE ${EVENTS})
  list(APPEND ARGS --events ${EVENTS})
endif()
string(REPLACE ";" " " shown "${ARGS}")
execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${ARGS}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "korvane-host ${shown}\nexit ${rc}\n--- stdout\n${out}\n--- stderr\n${err}")
endif()
if(EXPECT)
  file(READ ${EVENTS} events)
  foreach(pattern IN LISTS EXPECT)
    if(NOT events MATCHES "${pattern}")
      message(FATAL_ERROR "korvane-host ${shown}\nno event matches ${pattern}\n--- events\n${events}")
    endif()
  endforeach()
endif()
