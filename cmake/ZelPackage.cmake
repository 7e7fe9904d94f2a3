# cpack -G DEB: the Debian packages of the install components (see
# cmake/ZelInstall.cmake). Their run-time dependencies (Debian's Boost
# libraries, libc, libstdc++) are read off the binaries by dpkg-shlibdeps.
set(ZEL_PACKAGE_MAINTAINER "zel maintainers <zel@example.org>" CACHE STRING "Maintainer field of the Debian packages")
set(ZEL_PACKAGE_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})

set(CPACK_PACKAGE_NAME zelclient)
set(CPACK_PACKAGE_VENDOR zel)
set(CPACK_PACKAGE_VERSION ${ZEL_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "${ZEL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL runtime devel tools)

set(ZEL_PACKAGE_ABOUT "libzelclient carries the TCP connections a host application makes to a
loopback listener over its own connection to a tunnel server, directly or
through an HTTP CONNECT proxy; resumable channels reconnect after a break
and resend what the server missed.")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "client-side TCP tunnelling library
${ZEL_PACKAGE_ABOUT}
.
This package holds the shared library.")
set(CPACK_COMPONENT_DEVEL_DESCRIPTION "client-side TCP tunnelling library - development files
${ZEL_PACKAGE_ABOUT}
.
This package holds the header, the CMake package zelclient::zelclient, the
pkg-config file zelclient.pc and the API reference.")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "zel tunnel server and command-line host
${ZEL_PACKAGE_ABOUT}
.
This package holds zel-server, the reference tunnel server, with a systemd
unit (not enabled on install) and its config in /etc/zel, and zel-forward, a
command-line host that keeps local ports or pipes standard input and output
through the tunnel.")
set(CPACK_COMPONENT_DEVEL_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZEL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_VERSION ${ZEL_PACKAGE_VERSION})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# zel-forward needs libzelclient.so.0.1, which the tools package does not
# hold: dpkg-shlibdeps finds it in the build tree, and the dependency on
# the runtime package comes from the component dependency above.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${ZEL_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# Only the runtime package holds a shared library to describe.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The dynamic linker's cache is refreshed by dpkg's ldconfig trigger.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/debian/triggers)

set(CPACK_DEBIAN_DEVEL_PACKAGE_NAME ${ZEL_DEVEL_PACKAGE})
set(CPACK_DEBIAN_DEVEL_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVEL_PACKAGE_SHLIBDEPS OFF)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${ZEL_TOOLS_PACKAGE})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
# The config is a conffile; postinst makes the group the service reads the
# token file through (with adduser's addgroup), and enables nothing.
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/cmake/debian/tools/conffiles ${CMAKE_SOURCE_DIR}/cmake/debian/tools/postinst)
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS adduser)
include(CPack)
