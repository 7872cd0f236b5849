# Reads the symbols that the two probe objects call and checks which
# QorResultOk overload each one reached: the int calls only the int
# overload, the 64-bit calls only the long long one.
#   cmake -DNM=... -DINT_OBJECT=... -DWIDE_OBJECT=... -P CheckOverloads.cmake
set(int_overload "QorResultOk(Tcl_Interp*, QorSocketApi::HostString, int)")
set(wide_overload "QorResultOk(Tcl_Interp*, QorSocketApi::HostString, long long)")

function(called_overloads object out)
  execute_process(COMMAND ${NM} -C -u ${object} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${object}")
  endif()
  string(REGEX MATCHALL "QorResultOk\\([^\n]*\\)" found "${symbols}")
  list(REMOVE_DUPLICATES found)
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

called_overloads(${INT_OBJECT} int_calls)
called_overloads(${WIDE_OBJECT} wide_calls)
if(NOT int_calls STREQUAL int_overload)
  message(FATAL_ERROR "int-sized arguments reached: ${int_calls}\nexpected only: ${int_overload}")
endif()
if(NOT wide_calls STREQUAL wide_overload)
  message(FATAL_ERROR "64-bit arguments reached: ${wide_calls}\nexpected only: ${wide_overload}")
endif()
message(STATUS "int -> ${int_calls}; long long -> ${wide_calls}")
