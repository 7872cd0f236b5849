# What `cmake --install` puts in place:
#
#   <libdir>/libqorsocketapi.so*            the module, with its soname links
#   include/qorsocketapi/                   the public header and the host headers it includes
#   <tcldir>/pkgIndex.tcl                   `package require qorsocketapi` for a Tcl host
#   bin/ulvo-host, bin/ulvo-client          the ready-made host and the command-line client
#   bin/ulvo-kernel                         the Jupyter kernel's launcher (ulvo_kernel.py)
#   <libdir>/cmake/QorSocketApi/            find_package(QorSocketApi) for a C++ host
#   <libdir>/libulvoclient.a, include/qorsocketapi/client/
#                                           the C++ client library (QorSocketApi::client)
#   <tcldir>/../qorsocketapi-client1.0/     `package require qorsocketapi::client`
#   lib/python3/dist-packages/ulvo_client.py the Python client (`import ulvo_client`)
#   lib/python3/dist-packages/ulvo_kernel.py the Jupyter kernel, beside the client it uses
#   <mandir>/man1/ulvo-host.1.gz, ulvo-client.1.gz, <mandir>/mann/qorsocketapi.n.gz
#                                           the manual pages (plain when gzip is missing)
#
# The Python module's folder is on Debian's path for the prefix /usr; for
# another prefix, add it to PYTHONPATH.
#
# The Tcl package folder lives under lib/tcltk, which Debian's tclsh
# searches below /usr/local and /usr; for another prefix, add
# <prefix>/lib/tcltk to TCLLIBPATH or auto_path. Its pkgIndex.tcl loads the
# library by a path relative to itself, so the installed tree can be moved.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QORSOCKETAPI_TCL_PACKAGE "qorsocketapi${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
set(QORSOCKETAPI_INSTALL_TCLDIR "lib/tcltk/${QORSOCKETAPI_TCL_PACKAGE}" CACHE STRING
  "Folder (relative to the prefix) of the Tcl package's pkgIndex.tcl")
set(QORSOCKETAPI_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/QorSocketApi" CACHE STRING
  "Folder (relative to the prefix) of the CMake package config")

# ---- The library and its public headers ----
# The shared library holds the whole core archive, so only it is exported;
# the archive stays a private detail of the build.
install(TARGETS qorsocketapi EXPORT QorSocketApiTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES s/QorSocketApi_SocketApiUtils.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qorsocketapi)
install(FILES s/host/Export.h s/host/HostString.h s/host/MessageReporter.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qorsocketapi/host)

# ---- The Tcl package ----
# The load path is relative to the package folder: pkgIndex.tcl's $dir.
file(RELATIVE_PATH qorsocketapi_tcl_to_lib
  "/prefix/${QORSOCKETAPI_INSTALL_TCLDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
string(REGEX REPLACE "/$" "" qorsocketapi_tcl_to_lib "${qorsocketapi_tcl_to_lib}")
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/install/pkgIndex.tcl CONTENT
"# The Tcl package of QorSocketApi: the library sits in ${CMAKE_INSTALL_LIBDIR} of the same prefix.
package ifneeded qorsocketapi ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR} [list load [file normalize [file join $dir ${qorsocketapi_tcl_to_lib} $<TARGET_SONAME_FILE_NAME:qorsocketapi>]] Qorsocketapi]
")
install(FILES ${CMAKE_BINARY_DIR}/install/pkgIndex.tcl DESTINATION ${QORSOCKETAPI_INSTALL_TCLDIR})

# ---- The programs ----
# ulvo-host finds the installed library beside its own bin folder.
file(RELATIVE_PATH qorsocketapi_bin_to_lib
  "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
set_target_properties(ulvo-host PROPERTIES INSTALL_RPATH "$ORIGIN/${qorsocketapi_bin_to_lib}")
install(TARGETS ulvo-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET ulvo-client)
  install(TARGETS ulvo-client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# ---- The clients ----
# The C++ client library, a static archive in the same export set:
# QorSocketApi::client, with #include "UlvoClient.h".
set_target_properties(ulvoclient PROPERTIES EXPORT_NAME client)
target_include_directories(ulvoclient PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/qorsocketapi/client>)
install(TARGETS ulvoclient EXPORT QorSocketApiTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES clients/cpp/UlvoClient.h clients/cpp/UlvoResult.h clients/cpp/RawConnection.h clients/cpp/ReplyParser.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qorsocketapi/client)
# The Tcl client package, beside the module's.
get_filename_component(qorsocketapi_tcl_parent ${QORSOCKETAPI_INSTALL_TCLDIR} DIRECTORY)
install(FILES ${QORSOCKETAPI_TCL_CLIENT_DIR}/client.tcl ${QORSOCKETAPI_TCL_CLIENT_DIR}/pkgIndex.tcl
  DESTINATION ${qorsocketapi_tcl_parent}/qorsocketapi-client1.0)
set(QORSOCKETAPI_INSTALL_PYTHONDIR "lib/python3/dist-packages" CACHE STRING
  "Folder (relative to the prefix) of the Python client module")
install(FILES clients/python/ulvo_client.py DESTINATION ${QORSOCKETAPI_INSTALL_PYTHONDIR})
# The Jupyter kernel and its launcher, which finds the module by the path
# from the bin folder to the Python folder.
install(FILES clients/python/ulvo_kernel.py DESTINATION ${QORSOCKETAPI_INSTALL_PYTHONDIR})
file(RELATIVE_PATH ULVO_KERNEL_MODULE_DIR
  "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${QORSOCKETAPI_INSTALL_PYTHONDIR}")
configure_file(programs/ulvo-kernel/ulvo-kernel.in ${CMAKE_BINARY_DIR}/install/ulvo-kernel @ONLY)
install(PROGRAMS ${CMAKE_BINARY_DIR}/install/ulvo-kernel DESTINATION ${CMAKE_INSTALL_BINDIR})

# ---- The manual pages, gzipped as man-db expects them ----
# Built into the build folder (gzip -n: no name or time stamp, so that the
# same page gives the same bytes), installed from there.
find_program(QORSOCKETAPI_GZIP gzip)
set(qorsocketapi_man_pages ulvo-host.1 ulvo-client.1 qorsocketapi.n)
set(qorsocketapi_man_files "")
foreach(page IN LISTS qorsocketapi_man_pages)
  set(source ${PROJECT_SOURCE_DIR}/docs/man/${page})
  if(QORSOCKETAPI_GZIP)
    set(built ${CMAKE_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${built}
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${CMAKE_BINARY_DIR}/man/${page}
      COMMAND ${QORSOCKETAPI_GZIP} -9 -n -f ${CMAKE_BINARY_DIR}/man/${page}
      DEPENDS ${source}
      COMMENT "Compressing the manual page ${page}"
      VERBATIM)
  else()
    set(built ${source})
  endif()
  list(APPEND qorsocketapi_man_files ${built})
  string(REGEX REPLACE ".*\\." "" section ${page})
  install(FILES ${built} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(qorsocketapi_man_pages ALL DEPENDS ${qorsocketapi_man_files})

# ---- The CMake package: find_package(QorSocketApi), QorSocketApi::qorsocketapi, QorSocketApi::client ----
install(EXPORT QorSocketApiTargets
  NAMESPACE QorSocketApi::
  FILE QorSocketApiTargets.cmake
  DESTINATION ${QORSOCKETAPI_INSTALL_CMAKEDIR})
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/QorSocketApiConfig.cmake.in
  ${CMAKE_BINARY_DIR}/install/QorSocketApiConfig.cmake
  INSTALL_DESTINATION ${QORSOCKETAPI_INSTALL_CMAKEDIR}
  PATH_VARS QORSOCKETAPI_INSTALL_TCLDIR)
write_basic_package_version_file(
  ${CMAKE_BINARY_DIR}/install/QorSocketApiConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_BINARY_DIR}/install/QorSocketApiConfig.cmake
  ${CMAKE_BINARY_DIR}/install/QorSocketApiConfigVersion.cmake
  DESTINATION ${QORSOCKETAPI_INSTALL_CMAKEDIR})
