// Calls with 64-bit values: each must resolve to the long long overload of
// QorResultOk (a long or Tcl_WideInt is cast, as the header says).
#include <cstdint>

#include "QorSocketApi_SocketApiUtils.h"

using QorSocketApi::SocketApiUtils;

void reportLongLong(Tcl_Interp* interp, long long value) { SocketApiUtils::QorResultOk(interp, "n", value); }
void reportLiteral(Tcl_Interp* interp) { SocketApiUtils::QorResultOk(interp, "n", 4294967296LL); }
void reportWide(Tcl_Interp* interp, Tcl_WideInt value) {
    SocketApiUtils::QorResultOk(interp, "n", static_cast<long long>(value));
}
void reportInt64(Tcl_Interp* interp, std::int64_t value) {
    SocketApiUtils::QorResultOk(interp, "n", static_cast<long long>(value));
}
