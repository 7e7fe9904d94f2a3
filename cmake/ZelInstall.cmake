# Installing zel: the library with its SONAME links, the header, the CMake
# package zelclient::zelclient, zelclient.pc, the programs with their man
# pages, and the API reference when it has been built (target docs).
include(CMakePackageConfigHelpers)

set(ZEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zelclient)
set(ZEL_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# Named after the package, as Debian expects.
set(ZEL_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/zelclient)

target_include_directories(zelclient INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS zelclient EXPORT zelclientTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/zelclient.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT zelclientTargets NAMESPACE zelclient:: DESTINATION ${ZEL_CMAKE_DIR})

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/zelclientConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/zelclientConfig.cmake INSTALL_DESTINATION ${ZEL_CMAKE_DIR})
# The SONAME carries major.minor, so only a release of the same minor
# version is a drop-in for the one a consumer asked for.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/zelclientConfigVersion.cmake
  VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/zelclientConfig.cmake
  ${CMAKE_BINARY_DIR}/package/zelclientConfigVersion.cmake DESTINATION ${ZEL_CMAKE_DIR})

# zelclient.pc names the prefix the files really land under, which is only
# known when installing (cmake --install --prefix, or the packager's /usr).
set(ZEL_PC_FILE ${CMAKE_BINARY_DIR}/package/zelclient.pc)
install(CODE "
  set(ZEL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(ZEL_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(ZEL_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(ZEL_PC_VERSION \"${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/cmake/zelclient.pc.in\" \"${ZEL_PC_FILE}\" @ONLY)
")
install(FILES ${ZEL_PC_FILE} DESTINATION ${ZEL_PKGCONFIG_DIR})

foreach(program zel-server zel-forward)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
if(ZEL_MAN_PAGES)
  install(FILES ${ZEL_MAN_PAGE_FILES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# Debian keeps a package's change log compressed next to its other documents.
set(ZEL_CHANGELOG ${CMAKE_BINARY_DIR}/package/changelog.gz)
add_custom_command(OUTPUT ${ZEL_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package
  COMMAND sh -c "gzip -9nc '${CMAKE_SOURCE_DIR}/cmake/debian/changelog' > '${ZEL_CHANGELOG}'"
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/debian/changelog
  VERBATIM)
add_custom_target(changelog ALL DEPENDS ${ZEL_CHANGELOG})
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${ZEL_CHANGELOG} DESTINATION ${ZEL_DOC_DIR})
install(DIRECTORY ${CMAKE_BINARY_DIR}/docs/html DESTINATION ${ZEL_DOC_DIR} OPTIONAL)
