// The module-wide state, defined here together so that the language
// guarantees its order: the host-library initialisers first, then the four
// module-wide strings, each empty; at unload everything goes in reverse.
// The network thread (server/NetworkLoop) is made on first use, after all of
// these, so it stops before any of them is destroyed.
#include "QorSocketApi_SocketApiUtils.h"

#include "host/HostLibraries.h"
#include "host/MessageReporter.h"
#include "network/CommandExecution.h"
#include "module/ServerControl.h"
#include "interpreter/InterpreterState.h"
#include "network/NetworkState.h"

namespace QorSocketApi {

// ---- Load order: initialisers, then strings ----
static FileServicesInit fileServicesInit;
static PathListInit pathListInit;
static InstanceTableInit instanceTableInit;
static FactoryInit factoryInit;
static MessageManagerInit messageManagerInit;

HostString SocketApiUtils::ulvo_errorInfo("");
thread_local HostString SocketApiUtils::XML_RESULT_STRING("");
HostString protocolVersion("");
HostString clientId("");

// ---- Plain values: hold their load-time values without running code ----
int apiServerPort = 4444;
std::atomic<bool> apiServerStarted{false};
std::shared_ptr<ApiServer> apiServer;
std::atomic<std::size_t> maxPacketSize{1024 * 1024};
std::atomic<int> maxConnections{256};
std::atomic<int> sendTimeoutMs{300 * 1000};
std::atomic<bool> sessionsEnabled{true};
std::atomic<std::size_t> maxOutputSize{std::size_t{64} << 20};
std::atomic<std::size_t> maxReplySize{0};
std::atomic<int> serveEventsMs{20};
std::mutex resultMutex;

void SocketApiUtils::CancelEvaluation() { cancelRunningEvaluation(); }

// ---- Access policy: read only once the module has loaded ----
std::mutex accessPolicyMutex;
access::Policy accessPolicy;
access::Probes accessProbes;

}  // namespace QorSocketApi
