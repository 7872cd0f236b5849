// Calls a host's C++ code makes with int-sized values: each must resolve to
// the int overload of QorResultOk, never to the 64-bit one.
#include "QorSocketApi_SocketApiUtils.h"

using QorSocketApi::SocketApiUtils;

void reportInt(Tcl_Interp* interp, int value) { SocketApiUtils::QorResultOk(interp, "n", value); }
void reportLiteral(Tcl_Interp* interp) { SocketApiUtils::QorResultOk(interp, "n", 42); }
void reportShort(Tcl_Interp* interp, short value) { SocketApiUtils::QorResultOk(interp, "n", value); }
void reportChar(Tcl_Interp* interp, char value) { SocketApiUtils::QorResultOk(interp, "n", value); }
