# cpack -G DEB: one Debian package with the library, header, CMake and
# pkg-config files, the programs, their man pages and the documentation.
# Its run-time dependencies (Debian's Boost libraries, libc, libstdc++) are
# read off the binaries by dpkg-shlibdeps.
set(ZEL_PACKAGE_MAINTAINER "zel maintainers <zel@example.org>" CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME zelclient)
set(CPACK_PACKAGE_VENDOR zel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "client-side TCP tunnelling library")
set(CPACK_PACKAGE_DESCRIPTION "libzelclient carries the TCP connections a host application makes to a
loopback listener over its own connection to a tunnel server, directly or
through an HTTP CONNECT proxy; resumable channels reconnect after a break
and resend what the server missed. The package holds the library, its
header, CMake package and pkg-config file, the reference tunnel server
zel-server, the command-line host zel-forward and the API reference.")
set(CPACK_PACKAGE_CONTACT "${ZEL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZEL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# zel-forward needs the package's own libzelclient.so.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_LIBDIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The dynamic linker's cache is refreshed by dpkg's ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/debian/triggers)
include(CPack)
