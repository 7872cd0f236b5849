// The module-wide state, defined here together so that the language
// guarantees its order: the host-library initialisers first, then the four
// module-wide strings, each empty; at unload everything goes in reverse.
#include "QorSocketApi_SocketApiUtils.h"

#include <chrono>

#include "host/HostLibraries.h"
#include "host/MessageReporter.h"
#include "protocol/CommandExecution.h"
#include "server/ApiServer.h"
#include "server/ModuleState.h"

namespace QorSocketApi {

// ---- Load order: initialisers, then strings ----
static FileServicesInit fileServicesInit;
static PathListInit pathListInit;
static InstanceTableInit instanceTableInit;
static FactoryInit factoryInit;
static MessageManagerInit messageManagerInit;

HostString SocketApiUtils::ulvo_errorInfo("");
HostString SocketApiUtils::XML_RESULT_STRING("");
HostString protocolVersion("");
HostString clientId("");

// ---- Plain values: hold their load-time values without running code ----
int apiServerPort = 4444;
std::atomic<bool> apiServerStarted{false};
std::shared_ptr<ApiServer> apiServer;
std::size_t maxPacketSize = 1024 * 1024;
int maxConnections = 256;
int openConnections = 0;

bool evaluating = false;
bool blockingEvaluationRunning = false;
std::atomic<bool> evaluationDone{false};
std::atomic<EvalJob*> pendingJob{nullptr};
std::atomic<std::uint64_t> currentEvaluation{0};

std::mutex workerMutex;
std::condition_variable workerChanged;
bool workerEvaluating = false;
int workerThreadsLive = 0;
std::recursive_mutex interpreterMutex;
std::mutex resultMutex;

namespace {

// Tcl's thread creator, looked up in the stub table only when a worker starts.
int createTclThread(Tcl_ThreadId* thread, Tcl_ThreadCreateProc* body, ClientData data, int stackSize, int flags) {
    return Tcl_CreateThread(thread, body, data, stackSize, flags);
}

}  // namespace

ThreadCreator createWorkerThread = createTclThread;
thread_local bool onWorkerThread = false;

namespace {

// Destroyed before the strings above: a worker still evaluating uses them, so
// unloading (or the host's exit) waits for it, for a bounded time.
struct WorkerWaitAtUnload {
    WorkerWaitAtUnload() = default;
    WorkerWaitAtUnload(const WorkerWaitAtUnload&) = delete;
    WorkerWaitAtUnload& operator=(const WorkerWaitAtUnload&) = delete;
    ~WorkerWaitAtUnload() {
        if (!SocketApiUtils::WaitForWorker(10000)) {
            ULVO_MESSAGE().status("A remote command is still running on its worker thread at unload.\n");
        }
    }
};
WorkerWaitAtUnload workerWaitAtUnload;

}  // namespace

SocketApiUtils::InterpreterGuard::InterpreterGuard() : lock_(interpreterMutex) {}

SocketApiUtils::InterpreterGuard::~InterpreterGuard() = default;

bool SocketApiUtils::IsWorkerRunning() {
    std::lock_guard<std::mutex> lock(workerMutex);
    return workerEvaluating;
}

bool SocketApiUtils::WaitForWorker(int timeoutMs) {
    std::unique_lock<std::mutex> lock(workerMutex);
    return workerChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                                  [] { return !workerEvaluating && workerThreadsLive == 0; });
}

}  // namespace QorSocketApi
