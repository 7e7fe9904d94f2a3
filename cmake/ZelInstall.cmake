# Installing zel: the library with its SONAME links, the header, the CMake
# package zelclient::zelclient, zelclient.pc, the programs with their man
# pages, and the API reference when it has been built (target docs).
#
# Three install components, packed as Debian packages by cmake/ZelPackage.cmake:
#   runtime  the shared library                      libzelclientMAJOR.MINOR
#   devel    header, development link, CMake package, libzelclient-dev
#            pkg-config file, README, API reference
#   tools    zel-server, zel-forward, man pages,     zel-tools
#            zel-server's systemd unit and config
include(CMakePackageConfigHelpers)

set(ZEL_SONAME_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
set(ZEL_RUNTIME_PACKAGE libzelclient${ZEL_SONAME_VERSION})
set(ZEL_DEVEL_PACKAGE libzelclient-dev)
set(ZEL_TOOLS_PACKAGE zel-tools)
set(ZEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zelclient)
set(ZEL_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(ZEL_DOC_ROOT ${CMAKE_INSTALL_DATAROOTDIR}/doc)

target_include_directories(zelclient INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS zelclient EXPORT zelclientTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT devel)
install(FILES ${CMAKE_SOURCE_DIR}/include/zelclient.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT devel)
install(EXPORT zelclientTargets NAMESPACE zelclient:: DESTINATION ${ZEL_CMAKE_DIR} COMPONENT devel)

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/zelclientConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/zelclientConfig.cmake INSTALL_DESTINATION ${ZEL_CMAKE_DIR})
# The SONAME carries major.minor, so only a release of the same minor
# version is a drop-in for the one a consumer asked for.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/zelclientConfigVersion.cmake
  VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/zelclientConfig.cmake
  ${CMAKE_BINARY_DIR}/package/zelclientConfigVersion.cmake DESTINATION ${ZEL_CMAKE_DIR} COMPONENT devel)

# zelclient.pc names the prefix the files really land under, which is only
# known when installing (cmake --install --prefix, or the packager's /usr).
set(ZEL_PC_FILE ${CMAKE_BINARY_DIR}/package/zelclient.pc)
install(CODE "
  set(ZEL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(ZEL_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(ZEL_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(ZEL_PC_VERSION \"${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/cmake/zelclient.pc.in\" \"${ZEL_PC_FILE}\" @ONLY)
" COMPONENT devel)
install(FILES ${ZEL_PC_FILE} DESTINATION ${ZEL_PKGCONFIG_DIR} COMPONENT devel)

foreach(program zel-server zel-forward)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()
if(ZEL_MAN_PAGES)
  install(FILES ${ZEL_MAN_PAGE_FILES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()

# zel-server as a service: its systemd unit, and the config file the unit
# names. The config goes to /etc for a prefix that is a /usr (a package's, or
# a scratch root's .../usr), else under the prefix, decided at install time
# so that an install into a scratch prefix never writes to the machine's /etc.
if(TARGET zel-server)
  install(FILES ${CMAKE_SOURCE_DIR}/zel-server/service/zel-server.service
    DESTINATION lib/systemd/system COMPONENT tools)
  install(CODE "
    if(CMAKE_INSTALL_PREFIX MATCHES \"(^|/)usr/?$\")
      string(REGEX REPLACE \"usr/?$\" \"etc/zel\" ZEL_CONFIG_DIR \"\${CMAKE_INSTALL_PREFIX}\")
    else()
      set(ZEL_CONFIG_DIR \"\${CMAKE_INSTALL_PREFIX}/etc/zel\")
    endif()
    file(INSTALL \"${CMAKE_SOURCE_DIR}/zel-server/service/zel-server.conf\" DESTINATION \"\${ZEL_CONFIG_DIR}\")
  " COMPONENT tools)
endif()

# Debian keeps each package's change log, compressed, in its own
# documentation folder.
set(ZEL_CHANGELOG ${CMAKE_BINARY_DIR}/package/changelog.gz)
add_custom_command(OUTPUT ${ZEL_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package
  COMMAND sh -c "gzip -9nc '${CMAKE_SOURCE_DIR}/cmake/debian/changelog' > '${ZEL_CHANGELOG}'"
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/debian/changelog
  VERBATIM)
add_custom_target(changelog ALL DEPENDS ${ZEL_CHANGELOG})
install(FILES ${ZEL_CHANGELOG} DESTINATION ${ZEL_DOC_ROOT}/${ZEL_RUNTIME_PACKAGE} COMPONENT runtime)
install(FILES ${ZEL_CHANGELOG} DESTINATION ${ZEL_DOC_ROOT}/${ZEL_TOOLS_PACKAGE} COMPONENT tools)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${ZEL_CHANGELOG}
  DESTINATION ${ZEL_DOC_ROOT}/${ZEL_DEVEL_PACKAGE} COMPONENT devel)
install(DIRECTORY ${CMAKE_BINARY_DIR}/docs/html DESTINATION ${ZEL_DOC_ROOT}/${ZEL_DEVEL_PACKAGE}
  COMPONENT devel OPTIONAL)
