# Compares the defined dynamic symbols of LIBRARY with the exports declared
# in HEADER: each declared once, nothing else.
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -D --defined-only -C ${LIBRARY}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()

file(STRINGS ${HEADER} declarations REGEX "^ZEL_API ")
set(declared "")
foreach(line ${declarations})
  string(REGEX MATCH "(ZELClient[A-Za-z]+)\\(" match "${line}")
  list(APPEND declared ${CMAKE_MATCH_1})
endforeach()
list(LENGTH declared declaredCount)

string(REPLACE "\n" ";" lines "${symbols}")
set(exported "")
foreach(line ${lines})
  if(line STREQUAL "")
    continue()
  endif()
  # "<address> <type> <demangled name>"
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  string(REGEX REPLACE "(\\[abi:[^]]*\\])?\\(.*$" "" name "${name}")
  list(APPEND exported ${name})
endforeach()

list(SORT declared)
list(SORT exported)
if(NOT declared STREQUAL exported)
  message(FATAL_ERROR "exports differ from the header\nheader:  ${declared}\nlibrary: ${exported}")
endif()
message(STATUS "${declaredCount} exports, as declared")
