#include "host/HostLibraries.h"

#include <cstdio>

#include "host/MessageReporter.h"

namespace QorSocketApi {

// The module uses no file, path, instance or factory service of its host, so
// these have nothing to prepare; they keep the place that a host's own
// initialisers take.
FileServicesInit::FileServicesInit() = default;
PathListInit::PathListInit() = default;
InstanceTableInit::InstanceTableInit() = default;
FactoryInit::FactoryInit() = default;

MessageManagerInit::MessageManagerInit() {
    // Constructs the reporter's sink state now, so that it outlives every
    // module-wide object that may issue a message while it is destroyed.
    MessageReporter::setSink(MessageSink());
}

MessageManagerInit::~MessageManagerInit() { std::fflush(stderr); }

}  // namespace QorSocketApi
