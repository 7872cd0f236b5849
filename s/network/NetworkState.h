// The network layer's module-wide state: the settings the network thread
// applies, the handshake, and who may connect.
//
// Defined together with the rest of the module-wide state, in load order, in
// QorSocketApi_SocketApiUtils.cpp. None of it is reset by a disconnect or by
// closing the server.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "host/HostString.h"
#include "network/AccessPolicy.h"

namespace QorSocketApi {

// ---- Settings: written by the host on any thread, read by the network thread ----
extern std::atomic<std::size_t> maxPacketSize;  // longest request packet accepted, in bytes
extern std::atomic<int> maxConnections;         // most clients served at once
extern std::atomic<int> sendTimeoutMs;          // a client that takes no reply bytes for this long is closed
extern std::atomic<bool> sessionsEnabled;       // the handshake word "session" opens a session
extern std::atomic<std::size_t> maxOutputSize;  // a session job's output kept at most, in bytes

// ---- Handshake (network thread) ----
extern HostString protocolVersion;  // "" until the version handshake is accepted
extern HostString clientId;         // "" until the identifier handshake is accepted

// ---- Access policy (any thread) ----
// Who may connect, as the host has set it; read once for each accepted
// client. Guarded by accessPolicyMutex.
extern std::mutex accessPolicyMutex;
extern access::Policy accessPolicy;
// What the access check asks of the machine: the system's own calls unless
// a test replaces one (before it opens a server). Its hostUser is not used:
// the check always takes the process's effective uid.
extern access::Probes accessProbes;

}  // namespace QorSocketApi
