# The module's folders are layers, each allowed to include only those below
# it:
#
#   host         host services (strings, messages, XML reader, token parser, Tcl's stubs)
#   interface    the public header, s/QorSocketApi_SocketApiUtils.h: declarations only
#   wire         request and reply texts, request parsing, text rules: no sockets, no Tcl
#   interpreter  what runs on the interpreter's thread: evaluation, cancellation, results
#   network      what runs on the network thread: sockets, access, framing, the protocol
#   module       the entry points: server control, the module's end, the Tcl package,
#                and the definitions of the module-wide state (s/QorSocketApi_SocketApiUtils.cpp)
#
# Fails, naming each file and include, when a file includes a layer above its
# own, or when a wire file includes Tcl or socket headers.
#
#   cmake -DSOURCE_DIR=<repo>/s -P CheckLayers.cmake
set(layers host interface wire interpreter network module)

function(rank_of folder out)
  list(FIND layers "${folder}" index)
  set(${out} ${index} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp")
set(faults "")
foreach(source IN LISTS sources)
  if(source STREQUAL "QorSocketApi_SocketApiUtils.h")
    set(own interface)
  elseif(source STREQUAL "QorSocketApi_SocketApiUtils.cpp")
    set(own module)
  else()
    string(REGEX REPLACE "/.*$" "" own "${source}")
  endif()
  rank_of("${own}" own_rank)
  if(own_rank LESS 0)
    string(APPEND faults "  ${source}: in no layer\n")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${source}" includes REGEX "^#include [\"<]")
  foreach(line IN LISTS includes)
    if(line MATCHES "^#include \"([a-z]+)/")
      set(target "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^#include \"QorSocketApi_SocketApiUtils.h\"")
      set(target interface)
    else()
      set(target "")
    endif()
    if(target)
      rank_of("${target}" target_rank)
      if(target_rank GREATER own_rank)
        string(APPEND faults "  ${source} (${own}) includes ${target}: ${line}\n")
      endif()
    endif()
    if(own STREQUAL "wire" AND line MATCHES "^#include <(tcl|tclInt|sys/socket|netinet/|arpa/)")
      string(APPEND faults "  ${source}: the wire layer makes no Tcl or socket call: ${line}\n")
    endif()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "Includes against the layers:\n${faults}")
endif()
