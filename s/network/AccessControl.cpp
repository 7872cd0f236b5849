// Who may connect: the host's calls that set the policy, and its use at accept.
#include "network/AccessControl.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "QorSocketApi_SocketApiUtils.h"
#include "host/MessageReporter.h"
#include "network/NetworkState.h"

namespace QorSocketApi {
namespace {

// Keeps the module-wide policy behind accessPolicyMutex and judges each accepted socket against a
// copy of it, so the lock is not held while access::decide works. The host's setters parse their
// whole list first and reach setAccessPolicy only on success, so a list that fails to parse leaves
// the policy as it was. A change therefore counts from the next decision on.
access::Policy currentPolicy() {
    std::lock_guard<std::mutex> lock(accessPolicyMutex);
    return accessPolicy;
}

bool listensEverywhere(const char* address) {
    return address == nullptr || std::strcmp(address, "0.0.0.0") == 0 || std::strcmp(address, "::") == 0;
}

// The part's reason goes to the caller when it asked for it, else to the log.
int refuseSetting(const char* what, const std::string& error, std::string* reason) {
    if (reason != nullptr) {
        *reason = error;
    } else {
        ULVO_MESSAGE().error("Cannot set the %s: %s.\n", what, error.c_str());
    }
    return -1;
}

}  // namespace

access::Decision checkAccess(int acceptedDescriptor) {
    // A local copy, so that filling in hostUser does not write to the shared probes; the effective
    // user is read afresh for each client.
    access::Probes probes = accessProbes;
    probes.hostUser = geteuid();
    return access::decide(currentPolicy(), acceptedDescriptor, probes);
}

void setAccessPolicy(std::optional<std::vector<uid_t>> users, std::optional<access::NetworkList> networks) {
    std::lock_guard<std::mutex> lock(accessPolicyMutex);
    if (users) accessPolicy.users = std::move(*users);
    // Stays an optional: unset means no list was ever given, which differs from an empty list.
    // Passing nullopt here cannot clear a list.
    if (networks) accessPolicy.networks = std::move(networks);
}

void warnIfOpenToEveryone(const char* address, int port) {
    // Only the list's presence is tested, so even an empty one silences the warning.
    if (!listensEverywhere(address) || currentPolicy().networks) return;
    ULVO_MESSAGE().status(
        "Listening on every interface with no allow-list: any machine that can reach port %d can run commands "
        "in this process. Restrict it with SetAllowedNetworks (qorsocketapi::open -allow), or listen on "
        "127.0.0.1.\n",
        port);
}

int SocketApiUtils::SetAllowedUsers(const std::vector<std::string>& users, std::string* reason) {
    std::string error;
    std::optional<std::vector<uid_t>> parsed = access::parseUsers(users, &error);
    if (!parsed) return refuseSetting("allowed users", error, reason);
    // The nullopt leaves the allowed networks untouched.
    setAccessPolicy(std::move(parsed), std::nullopt);
    return 0;
}

int SocketApiUtils::SetAllowedNetworks(const std::vector<std::string>& networks, std::string* reason) {
    std::string error;
    std::optional<access::NetworkList> parsed = access::parseNetworks(networks, &error);
    if (!parsed) return refuseSetting("allowed networks", error, reason);
    setAccessPolicy(std::nullopt, std::move(parsed));
    return 0;
}

}  // namespace QorSocketApi
