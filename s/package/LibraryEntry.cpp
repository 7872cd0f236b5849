// The shared library's own translation unit: the module's code comes from
// the core archive, linked whole, so that every exported symbol is present.
#include "QorSocketApi_SocketApiUtils.h"
