// static-tclsh: a Tcl shell whose Tcl is its own, as in most host tools:
// Tcl's static archive linked in with every symbol hidden, so that a
// library it loads finds no Tcl symbol to bind to and reaches this Tcl only
// through the stub table of the interpreter it is given.
//
//   static-tclsh SCRIPT ?ARG ...?
#include <tcl.h>

namespace {

int appInit(Tcl_Interp* interp) { return Tcl_Init(interp); }

}  // namespace

int main(int argc, char** argv) {
    Tcl_Main(argc, argv, appInit);
    return 0;
}
