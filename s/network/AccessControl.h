// The module's access control: the policy the host has set (module-wide,
// see ModuleState.h), applied to each accepted client, and the warning for
// a server that anyone may reach. No Tcl; safe from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

#include "network/AccessPolicy.h"

namespace QorSocketApi {

// The decision for an accepted client socket under the policy in force now.
access::Decision checkAccess(int acceptedDescriptor);

// Replaces the allowed users and, when given, the network list; a part not
// given stays as it is.
void setAccessPolicy(std::optional<std::vector<uid_t>> users, std::optional<access::NetworkList> networks);

// Issues one status message when a server opened on address (null: every
// interface) accepts clients from any machine, naming the port and how to
// restrict it.
void warnIfOpenToEveryone(const char* address, int port);

}  // namespace QorSocketApi
