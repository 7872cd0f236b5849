# Installs the project into a fresh prefix with `cmake --install`, checks what
# landed there, and builds examples/embed against it with find_package, as
# the developer of a host would. Run with cmake -P; the -D values come from
# tests/embed/CMakeLists.txt.
foreach(name IN ITEMS BUILD_DIR PREFIX LIBDIR TCLDIR SOURCE_DIR EXAMPLE_BUILD CXX_COMPILER)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "InstallAndBuild.cmake needs -D${name}=...")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " line "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${line}\n${out}\n${err}")
  endif()
endfunction()

file(REMOVE_RECURSE ${PREFIX} ${EXAMPLE_BUILD} ${EXAMPLE_BUILD}-client ${EXAMPLE_BUILD}-client-source)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})

set(expected_files
  ${LIBDIR}/libqorsocketapi.so.1.0.0
  include/qorsocketapi/QorSocketApi_SocketApiUtils.h
  include/qorsocketapi/host/Export.h
  include/qorsocketapi/host/HostString.h
  include/qorsocketapi/host/MessageReporter.h
  ${TCLDIR}/pkgIndex.tcl
  bin/ulvo-host
  ${LIBDIR}/cmake/QorSocketApi/QorSocketApiConfig.cmake
  ${LIBDIR}/cmake/QorSocketApi/QorSocketApiConfigVersion.cmake
  ${LIBDIR}/cmake/QorSocketApi/QorSocketApiTargets.cmake
  ${LIBDIR}/libulvoclient.a
  lib/tcltk/qorsocketapi-client1.0/client.tcl
  lib/tcltk/qorsocketapi-client1.0/pkgIndex.tcl
  lib/python3/dist-packages/ulvo_client.py)
foreach(file IN LISTS expected_files)
  if(NOT EXISTS ${PREFIX}/${file} OR IS_SYMLINK ${PREFIX}/${file})
    message(FATAL_ERROR "the install has no file ${file}")
  endif()
endforeach()
# The soname link for the loader and the development link for the linker.
foreach(link IN ITEMS libqorsocketapi.so.1 libqorsocketapi.so)
  if(NOT IS_SYMLINK ${PREFIX}/${LIBDIR}/${link})
    message(FATAL_ERROR "the install has no link ${LIBDIR}/${link}")
  endif()
endforeach()
if(EXISTS ${BUILD_DIR}/ulvo-client AND NOT EXISTS ${PREFIX}/bin/ulvo-client)
  message(FATAL_ERROR "the install has no bin/ulvo-client")
endif()
# Only public headers: none of the module's internals.
file(GLOB_RECURSE headers RELATIVE ${PREFIX}/include/qorsocketapi ${PREFIX}/include/qorsocketapi/*)
list(SORT headers)
if(NOT headers STREQUAL "QorSocketApi_SocketApiUtils.h;client/RawConnection.h;client/ReplyParser.h;client/UlvoClient.h;client/UlvoResult.h;host/Export.h;host/HostString.h;host/MessageReporter.h")
  message(FATAL_ERROR "unexpected installed headers: ${headers}")
endif()
# The installed package must stand on its own: no path into the build or source tree.
file(GLOB package_files ${PREFIX}/${LIBDIR}/cmake/QorSocketApi/*.cmake ${PREFIX}/${TCLDIR}/pkgIndex.tcl)
foreach(file IN LISTS package_files)
  file(READ ${file} text)
  foreach(tree IN ITEMS ${BUILD_DIR} ${SOURCE_DIR})
    string(FIND "${text}" "${tree}/" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${file} refers to ${tree}")
    endif()
  endforeach()
endforeach()

# The example, warnings as errors: the installed headers must compile clean
# in a host's build too.
set(example_flags -DCMAKE_CXX_FLAGS=-Werror)
if(SANITIZE)
  set(example_flags "-DCMAKE_CXX_FLAGS=-Werror -fsanitize=${SANITIZE}")
endif()
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/embed -B ${EXAMPLE_BUILD}
  -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} ${example_flags})
run(${CMAKE_COMMAND} --build ${EXAMPLE_BUILD})
if(NOT EXISTS ${EXAMPLE_BUILD}/embed-host)
  message(FATAL_ERROR "building examples/embed made no embed-host")
endif()

# A program of its own that uses the installed client library: its
# CMakeLists.txt is the one docs/cli.md shows (the block after the
# "client-project" marker), beside tests/embed/client-project/main.cpp.
file(READ ${SOURCE_DIR}/docs/cli.md page)
set(opening "<!-- doc-test: client-project -->\n```cmake\n")
string(FIND "${page}" "${opening}" start)
if(start EQUAL -1)
  message(FATAL_ERROR "docs/cli.md has no CMake block after <!-- doc-test: client-project -->")
endif()
string(LENGTH "${opening}" opening_length)
math(EXPR start "${start} + ${opening_length}")
string(SUBSTRING "${page}" ${start} -1 block)
string(FIND "${block}" "\n```" end)
if(end EQUAL -1)
  message(FATAL_ERROR "docs/cli.md: the client-project block is not closed")
endif()
math(EXPR end "${end} + 1")
string(SUBSTRING "${block}" 0 ${end} client_lists)
set(client_source ${EXAMPLE_BUILD}-client-source)
file(REMOVE_RECURSE ${client_source})
file(WRITE ${client_source}/CMakeLists.txt "${client_lists}")
file(COPY ${SOURCE_DIR}/tests/embed/client-project/main.cpp DESTINATION ${client_source})
# The warnings of the project's own code, as errors.
set(client_flags "-Werror -Wall -Wextra -Wpedantic -Wshadow -Wconversion")
if(SANITIZE)
  string(APPEND client_flags " -fsanitize=${SANITIZE}")
endif()
run(${CMAKE_COMMAND} -S ${client_source} -B ${EXAMPLE_BUILD}-client
  -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_CXX_FLAGS=${client_flags}")
run(${CMAKE_COMMAND} --build ${EXAMPLE_BUILD}-client)
if(NOT EXISTS ${EXAMPLE_BUILD}-client/installed-client)
  message(FATAL_ERROR "building against QorSocketApi::client made no installed-client")
endif()
