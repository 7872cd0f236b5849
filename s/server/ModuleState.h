// The module-wide state, one instance each for the life of the loaded module.
//
// Defined together, in load order, in QorSocketApi_SocketApiUtils.cpp. None
// of it is reset by a disconnect or by closing the server. Each value names
// the thread or lock that guards it: the interpreter's thread is the thread
// that opened the server (it owns the interpreter and runs every
// evaluation); the network thread is the module's own (it owns every socket
// and the protocol state).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include "host/HostString.h"
#include "server/AccessPolicy.h"

namespace QorSocketApi {

struct ApiServer;

// ---- Server control (interpreter's thread, unless noted) ----
extern int apiServerPort;                     // 4444 at load
extern std::atomic<bool> apiServerStarted;    // read by the reporting calls on any thread
extern std::shared_ptr<ApiServer> apiServer;  // null exactly when no server is open

// ---- Settings: written by the host on any thread, read by the network thread ----
extern std::atomic<std::size_t> maxPacketSize;  // longest request packet accepted, in bytes
extern std::atomic<int> maxConnections;         // most client connections open at once
extern std::atomic<int> sendTimeoutMs;          // a client that takes no reply bytes for this long is closed
extern std::atomic<std::size_t> maxReplySize;   // largest result reply sent, in bytes; 0: no limit

// ---- Handshake (network thread) ----
extern HostString protocolVersion;  // "" until the version handshake is accepted
extern HostString clientId;         // "" until the identifier handshake is accepted

// ---- Result reporting ----
// Guards SocketApiUtils::XML_RESULT_STRING.
extern std::mutex resultMutex;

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
