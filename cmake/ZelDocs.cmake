# The API reference of include/zelclient.h: target docs renders it with
# Doxygen into docs/html of the build tree; an undocumented declaration,
# parameter or result fails the target.
find_package(Doxygen QUIET)
if(NOT DOXYGEN_FOUND)
  message(STATUS "doxygen not found: no docs target")
  return()
endif()
set(ZEL_DOCS_DIR ${CMAKE_BINARY_DIR}/docs)
configure_file(${CMAKE_SOURCE_DIR}/docs/Doxyfile.in ${ZEL_DOCS_DIR}/Doxyfile @ONLY)
add_custom_target(docs
  COMMAND ${CMAKE_COMMAND} -E remove_directory ${ZEL_DOCS_DIR}/html
  COMMAND Doxygen::doxygen ${ZEL_DOCS_DIR}/Doxyfile
  WORKING_DIRECTORY ${ZEL_DOCS_DIR}
  DEPENDS ${CMAKE_SOURCE_DIR}/include/zelclient.h ${CMAKE_SOURCE_DIR}/docs/api.md ${ZEL_DOCS_DIR}/Doxyfile
  COMMENT "API reference (Doxygen) in ${ZEL_DOCS_DIR}/html"
  VERBATIM)
