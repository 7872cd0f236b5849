# The Debian package: `cpack -G DEB` in a build folder packs what
# cmake/Install.cmake installs, below /usr. scripts/package configures such a
# build (Release, prefix /usr, so that the libraries land in Debian's
# multiarch folder) and runs cpack.
#
# In the package, below /usr: the module's library and its Tcl package
# (lib/tcltk, on the auto_path of Debian's tclsh8.6), ulvo-host and
# ulvo-client, the C++ client library and every header, the CMake package,
# the Tcl client package, the Python module (lib/python3/dist-packages, on
# the path of Debian's python3) and the manual pages.

set(CPACK_PACKAGE_NAME qorsocketapi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "QorSocketApi")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remote command interface over TCP for Tcl host tools")
set(CPACK_PACKAGE_DESCRIPTION
"QorSocketApi is a loadable module that gives a Tcl 8.6 host tool a remote
command interface: clients connect over TCP, settle a short handshake and
have Tcl scripts evaluated in the host's interpreter, blocking or
non-blocking, and get the host's typed results back.
.
This package holds the module (the Tcl package qorsocketapi and the C++
library with its headers and CMake package), the ready-made host ulvo-host,
the command-line client ulvo-client, and the client libraries for C++, Tcl
(qorsocketapi::client) and Python (ulvo_client).")
set(QORSOCKETAPI_PACKAGE_MAINTAINER "QorSocketApi developers <qorsocketapi@localhost>" CACHE STRING
  "The Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT ${QORSOCKETAPI_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # qorsocketapi_1.0.0_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# What the package's own files need besides the shared libraries its
# programs link: tclsh8.6 for the Tcl packages, python3 for the module.
# dpkg-shlibdeps (dpkg-dev) finds the libraries' packages and versions;
# without it they are named here.
set(qorsocketapi_package_depends "tcl8.6, python3")
find_program(QORSOCKETAPI_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QORSOCKETAPI_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # libqorsocketapi.so.1 comes with the package itself.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
else()
  string(PREPEND qorsocketapi_package_depends "libc6, libstdc++6, libgcc-s1, libexpat1, libtcl8.6, ")
  if(ULVO_LIBEDIT_INCLUDE_DIR AND ULVO_LIBEDIT_LIBRARY)
    string(APPEND qorsocketapi_package_depends ", libedit2")
  endif()
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS ${qorsocketapi_package_depends})
# A C++ host built with the CMake package compiles against Tcl's and
# expat's headers.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "tcl-dev, libexpat1-dev, cmake")
# The control files besides the ones cpack writes. A shlibs file, for
# packages that link libqorsocketapi.so.1, and the ldconfig trigger for it,
# as Debian's own library packages have. No postinst or postrm: a package
# with a postrm stays in dpkg's database after `dpkg -r`, until purged.
# cpack writes both, to run ldconfig, for a package with a library in
# /usr/lib, unless the control files name their own: these two names stand
# for files that do not exist, so that cpack writes neither and adds none
# (it says so in a warning).
set(qorsocketapi_control ${CMAKE_BINARY_DIR}/package)
file(CONFIGURE OUTPUT ${qorsocketapi_control}/shlibs CONTENT
"libqorsocketapi ${PROJECT_VERSION_MAJOR} qorsocketapi (>= ${PROJECT_VERSION})
")
file(CONFIGURE OUTPUT ${qorsocketapi_control}/triggers CONTENT "activate-noawait ldconfig\n")
# Importing the Python modules (the client, the kernel) as root writes their
# byte code beside them, in a folder the package does not own: prerm removes
# it, so that nothing of the package stays behind.
set(qorsocketapi_python_cache "${CPACK_PACKAGING_INSTALL_PREFIX}/${QORSOCKETAPI_INSTALL_PYTHONDIR}/__pycache__")
file(CONFIGURE OUTPUT ${qorsocketapi_control}/prerm CONTENT
"#!/bin/sh
# Byte code of the package's Python modules, written by their first import.
set -e
rm -f ${qorsocketapi_python_cache}/ulvo_client.*.pyc ${qorsocketapi_python_cache}/ulvo_kernel.*.pyc
rmdir --ignore-fail-on-non-empty ${qorsocketapi_python_cache} 2>/dev/null || true
")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${qorsocketapi_control}/shlibs ${qorsocketapi_control}/triggers ${qorsocketapi_control}/prerm
  ${qorsocketapi_control}/none/postinst ${qorsocketapi_control}/none/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
