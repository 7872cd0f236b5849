// Standard channels that lead nowhere, for the fuzz targets' safe
// interpreters: Tcl_MakeSafe takes stdin, stdout and stderr away, but a
// session's job writes its output to them (the module stacks its capture
// on top), and output that goes on (echo='1', or a script of version 1.0)
// must not reach the fuzzer's own terminal. Writes are taken whole and
// dropped; reads see end of file.
#pragma once

#include <tcl.h>

namespace null_channels {

namespace detail {

inline int closeChannel(ClientData, Tcl_Interp*) { return 0; }
inline int input(ClientData, char*, int, int*) { return 0; }
inline int output(ClientData, const char*, int toWrite, int*) { return toWrite; }
inline void watch(ClientData, int) {}
inline int handle(ClientData, int, ClientData*) { return TCL_ERROR; }

inline const Tcl_ChannelType* type() {
    static Tcl_ChannelType nowhere = [] {
        Tcl_ChannelType t{};
        t.typeName = "nowhere";
        t.version = TCL_CHANNEL_VERSION_5;
        t.closeProc = closeChannel;
        t.inputProc = input;
        t.outputProc = output;
        t.watchProc = watch;
        t.getHandleProc = handle;
        return t;
    }();
    return &nowhere;
}

}  // namespace detail

// Gives interp channels of the kind above that its scripts reach as stdin,
// stdout and stderr; each belongs to interp and closes with it. False when
// one could not be made. Tcl finds "stdout" under the name of the thread's
// own standard channel when there is one ("file1"), so each is named so.
inline bool give(Tcl_Interp* interp) {
    static const char* const names[] = {"stdin", "stdout", "stderr"};
    static const int kinds[] = {TCL_STDIN, TCL_STDOUT, TCL_STDERR};
    bool made = true;
    for (int which = 0; which < 3; ++which) {
        Tcl_Channel standard = Tcl_GetStdChannel(kinds[which]);
        const char* name = standard != nullptr ? Tcl_GetChannelName(standard) : names[which];
        Tcl_Channel channel =
            Tcl_CreateChannel(detail::type(), name, nullptr, which == 0 ? TCL_READABLE : TCL_WRITABLE);
        if (channel == nullptr) {
            made = false;
            continue;
        }
        Tcl_RegisterChannel(interp, channel);
    }
    return made;
}

}  // namespace null_channels
