#include "server/ModuleLifetime.h"

#include "QorSocketApi_SocketApiUtils.h"
#include "server/ApiServer.h"
#include "server/ModuleState.h"

namespace QorSocketApi {
namespace {

// How long an unload waits for a remote command still running on a worker.
constexpr int kWorkerWaitMilliseconds = 10000;

// What would keep a later load from serving: an evaluation whose result was
// never collected (its connection is gone), and the buffer of the last reply.
// The handshake, the port and the limits are the process's: they stay.
void resetEvaluationState() {
    evaluating = false;
    evaluationDone.store(false, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(resultMutex);
    SocketApiUtils::XML_RESULT_STRING = HostString("");
}

}  // namespace

bool shutdownModule(std::string* reason) {
    if (onWorkerThread) {
        *reason = "it is in use by the non-blocking command running on this thread";
        return false;
    }
    if (blockingEvaluationRunning) {
        *reason = "a remote command is being evaluated";
        return false;
    }
    if (!SocketApiUtils::WaitForWorker(kWorkerWaitMilliseconds)) {
        *reason = "a remote command is still running on its worker thread";
        return false;
    }
    SocketApiUtils::close_ulvo_api_server();
    closeAllConnections();
    resetEvaluationState();
    return true;
}

}  // namespace QorSocketApi
