# Checks the built module's dynamic section and symbols: no Tcl library
# among the libraries it needs, no Tcl symbol it expects its host to
# provide, and no stub-library symbol it offers to others.
#
#   cmake -DLIBRARY=libqorsocketapi.so -DREADELF=readelf -P CheckLibrary.cmake
if(NOT READELF)
  message(FATAL_ERROR "readelf was not found")
endif()
execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf -d ${LIBRARY} failed")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${dynamic}")
if(NOT needed)
  message(FATAL_ERROR "readelf -d shows no needed libraries:\n${dynamic}")
endif()
foreach(line IN LISTS needed)
  if(line MATCHES "libtcl")
    message(FATAL_ERROR "${LIBRARY} needs a Tcl library: ${line}")
  endif()
endforeach()

execute_process(COMMAND ${READELF} --dyn-syms -W ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf --dyn-syms ${LIBRARY} failed")
endif()
string(REGEX MATCHALL "[^\n]* (Tcl[A-Za-z_]*|tcl[A-Za-z]*StubsPtr)\n" tcl_symbols "${symbols}\n")
if(tcl_symbols)
  message(FATAL_ERROR "${LIBRARY} binds or offers Tcl symbols itself:\n${tcl_symbols}")
endif()
message(STATUS "${LIBRARY}: ${needed}")
