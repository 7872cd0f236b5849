// TclStubs: the module's way to Tcl.
//
// The shared library links no Tcl library: every Tcl call goes through the
// stub table of the Tcl that created the interpreters it is given, so that
// it works in a host whose Tcl is its own (linked statically, its symbols
// hidden) as well as in tclsh. The table is taken from the first interpreter
// the module sees: in Qorsocketapi_Init, or in a C++ entry point given an
// interpreter (open_ulvo_api_server, the reporting calls). Until then the
// module makes no Tcl call at all.
//
// This is also the one place that uses Tcl's internal stub table
// (tclIntStubsPtr): resetScriptCancellation() needs two of its calls,
// TclResetCancellation and TclSetSlaveCancelFlags (Tcl 8.6's name; 8.7 calls
// it TclSetChildCancelFlags), which every threaded Tcl 8.6 provides.
//
// Built against the real Tcl library (the unit tests), ensureTclStubs()
// succeeds without doing anything.
#pragma once

#include <tcl.h>

namespace QorSocketApi {

// Makes Tcl's stub tables (the public one and the internal one) usable,
// taking them from interp unless that has happened already. Returns true
// when they are usable; false when interp is null and they are not yet, or
// when interp's Tcl is not a Tcl 8.6 this module can use (Tcl's message is
// then interp's result). Safe from any thread; the first call with an
// interpreter must be made on a thread that may use it.
bool ensureTclStubs(Tcl_Interp* interp);

// Clears a script cancellation (Tcl_CancelEval) of interp and of every child
// interpreter below it, once the cancelled script has ended. Tcl itself
// clears an interpreter's flags only when the unwinding reaches its outermost
// level, and never a child's: a remote script runs inside the host's own
// event loop, often below a vwait of the host's, so without this the cancel
// would go on to unwind the host's own scripts, and every later evaluation in
// a child interpreter the host made. Interpreter's thread.
void resetScriptCancellation(Tcl_Interp* interp);

}  // namespace QorSocketApi
