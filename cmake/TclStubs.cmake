# Tcl's stub library and private headers, for code that reaches Tcl only
# through the stub table of the interpreter it is given.
#
# Needs find_package(TCL) first. Provides:
#
#   QORSOCKETAPI_TCL_VERSION       the version of the Tcl headers found (8.6)
#   QORSOCKETAPI_TCL_LIBDIR        the folder of the Tcl library found
#   QORSOCKETAPI_TCL_STUB_LIBRARY  the stub archive of the Tcl found (libtclstub8.6.a)
#   QORSOCKETAPI_TCL_LIBS          the system libraries Tcl itself links (-ldl -lz ...),
#                                  for programs that link Tcl's static archive
#   qorsocketapi_tcl_stubs         interface target: USE_TCL_STUBS, the stub archive, and
#                                  the archive's symbols kept out of the linking library's exports
#   qorsocketapi_tcl_private       interface target: Tcl's private headers (tclInt.h), for the
#                                  internal stub table (tclIntStubsPtr)
#
# The stub archive is taken from the tclConfig.sh of the Tcl library found
# (TCL_STUB_LIB_PATH), else looked up beside that library under its
# versioned name; -DQORSOCKETAPI_TCL_STUB_LIBRARY=... overrides both.

get_filename_component(QORSOCKETAPI_TCL_LIBDIR "${TCL_LIBRARY}" DIRECTORY)
# The version of the headers found (TCL_LIBRARY may be an unversioned link).
file(STRINGS "${TCL_INCLUDE_PATH}/tcl.h" QORSOCKETAPI_TCL_VERSION REGEX "^#define[ \t]+TCL_VERSION[ \t]")
string(REGEX REPLACE "^.*\"([0-9.]+)\".*$" "\\1" QORSOCKETAPI_TCL_VERSION "${QORSOCKETAPI_TCL_VERSION}")
string(REPLACE "." "" QORSOCKETAPI_TCL_VERSION_NODOT "${QORSOCKETAPI_TCL_VERSION}")

# tclConfig.sh of that library: Debian keeps it in <libdir>/tcl8.6, a
# build from source in <libdir>.
find_file(QORSOCKETAPI_TCL_CONFIG tclConfig.sh
  HINTS "${QORSOCKETAPI_TCL_LIBDIR}/tcl${QORSOCKETAPI_TCL_VERSION}" "${QORSOCKETAPI_TCL_LIBDIR}"
  NO_DEFAULT_PATH)
set(qorsocketapi_tcl_config_stub "")
set(QORSOCKETAPI_TCL_LIBS "")
if(QORSOCKETAPI_TCL_CONFIG)
  file(STRINGS "${QORSOCKETAPI_TCL_CONFIG}" qorsocketapi_lines REGEX "^TCL_(STUB_LIB_PATH|LIBS)=")
  foreach(line IN LISTS qorsocketapi_lines)
    if(line MATCHES "^TCL_STUB_LIB_PATH='([^']*)'")
      set(qorsocketapi_tcl_config_stub "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^TCL_LIBS='([^']*)'")
      separate_arguments(QORSOCKETAPI_TCL_LIBS UNIX_COMMAND "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endif()

if(NOT QORSOCKETAPI_TCL_STUB_LIBRARY)
  if(qorsocketapi_tcl_config_stub AND EXISTS "${qorsocketapi_tcl_config_stub}")
    set(QORSOCKETAPI_TCL_STUB_LIBRARY "${qorsocketapi_tcl_config_stub}" CACHE FILEPATH "Tcl's stub library")
  else()
    find_library(QORSOCKETAPI_TCL_STUB_LIBRARY
      NAMES tclstub${QORSOCKETAPI_TCL_VERSION} tclstub${QORSOCKETAPI_TCL_VERSION_NODOT}
      HINTS "${QORSOCKETAPI_TCL_LIBDIR}")
  endif()
endif()
if(NOT QORSOCKETAPI_TCL_STUB_LIBRARY)
  message(FATAL_ERROR "Tcl's stub library (libtclstub${QORSOCKETAPI_TCL_VERSION}.a) was not found beside "
    "${TCL_LIBRARY}; set QORSOCKETAPI_TCL_STUB_LIBRARY")
endif()
if(NOT QORSOCKETAPI_TCL_LIBS)
  set(QORSOCKETAPI_TCL_LIBS -ldl -lz -lpthread -lm)
endif()

find_path(QORSOCKETAPI_TCL_PRIVATE_INCLUDE tclInt.h
  HINTS "${TCL_INCLUDE_PATH}/tcl-private/generic" "${TCL_INCLUDE_PATH}"
  NO_DEFAULT_PATH)
if(NOT QORSOCKETAPI_TCL_PRIVATE_INCLUDE)
  message(FATAL_ERROR "Tcl's private headers (tclInt.h) were not found below ${TCL_INCLUDE_PATH}; "
    "set QORSOCKETAPI_TCL_PRIVATE_INCLUDE")
endif()
get_filename_component(qorsocketapi_tcl_private_root "${QORSOCKETAPI_TCL_PRIVATE_INCLUDE}" DIRECTORY)

add_library(qorsocketapi_tcl_private INTERFACE)
# As system headers: they are Tcl's, and not written for -Wpedantic C++.
target_include_directories(qorsocketapi_tcl_private SYSTEM INTERFACE
  "${QORSOCKETAPI_TCL_PRIVATE_INCLUDE}" "${qorsocketapi_tcl_private_root}/unix")

add_library(qorsocketapi_tcl_stubs INTERFACE)
target_compile_definitions(qorsocketapi_tcl_stubs INTERFACE USE_TCL_STUBS)
target_link_libraries(qorsocketapi_tcl_stubs INTERFACE "${QORSOCKETAPI_TCL_STUB_LIBRARY}")
# Tcl_InitStubs stays internal: exported, it could answer another
# extension's call and fill in this library's stub table instead of that one's.
get_filename_component(qorsocketapi_stub_name "${QORSOCKETAPI_TCL_STUB_LIBRARY}" NAME)
target_link_options(qorsocketapi_tcl_stubs INTERFACE "LINKER:--exclude-libs,${qorsocketapi_stub_name}")
