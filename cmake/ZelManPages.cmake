# Man pages of the programs, made by help2man from their own --help, so they
# cannot drift from what the programs accept. Sanitizer builds skip them
# (nothing installs from those).
if(ZEL_SANITIZE)
  set(ZEL_MAN_PAGES_DEFAULT OFF)
else()
  set(ZEL_MAN_PAGES_DEFAULT ON)
endif()
option(ZEL_MAN_PAGES "Build the programs' man pages with help2man" ${ZEL_MAN_PAGES_DEFAULT})
if(NOT ZEL_MAN_PAGES)
  return()
endif()
find_program(HELP2MAN_PROGRAM help2man)
if(NOT HELP2MAN_PROGRAM)
  message(STATUS "help2man not found: no man pages")
  set(ZEL_MAN_PAGES OFF)
  return()
endif()

set(ZEL_MAN_DIR ${CMAKE_BINARY_DIR}/man)
set(ZEL_MAN_PAGE_FILES "")
set(ZEL_MAN_SUMMARY_zel-server "reference tunnel server for libzelclient")
set(ZEL_MAN_SUMMARY_zel-forward "carry TCP connections through a zel tunnel server")
foreach(program zel-server zel-forward)
  if(NOT TARGET ${program})
    continue()
  endif()
  set(page ${ZEL_MAN_DIR}/${program}.1)
  add_custom_command(OUTPUT ${page} ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZEL_MAN_DIR}
    COMMAND ${HELP2MAN_PROGRAM} --no-info --section=1
      --version-string=${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}
      --name=${ZEL_MAN_SUMMARY_${program}}
      --include=${CMAKE_SOURCE_DIR}/docs/man/${program}.h2m
      --output=${page} $<TARGET_FILE:${program}>
    COMMAND gzip -9nkf ${page}
    DEPENDS ${program} ${CMAKE_SOURCE_DIR}/docs/man/${program}.h2m
    COMMENT "man page of ${program}"
    VERBATIM)
  list(APPEND ZEL_MAN_PAGE_FILES ${page}.gz)
  list(APPEND ZEL_MAN_PAGE_SOURCES ${page})
endforeach()
add_custom_target(manpages ALL DEPENDS ${ZEL_MAN_PAGE_FILES})
