#include "module/ModuleLifetime.h"

#include "QorSocketApi_SocketApiUtils.h"
#include "network/CommandExecution.h"
#include "interpreter/Evaluation.h"
#include "module/ServerControl.h"
#include "interpreter/InterpreterLink.h"
#include "interpreter/InterpreterState.h"
#include "network/NetworkState.h"
#include "network/NetworkLoop.h"
#include "network/Sessions.h"

namespace QorSocketApi {

bool shutdownModule(std::string* reason) {
    if (evaluationInProgress()) {
        *reason = "a remote command is being evaluated";
        return false;
    }
    SocketApiUtils::close_ulvo_api_server();
    // Joins the network thread, which closes every client connection.
    networkLoop().stop();
    // An evaluation handed over and not yet run goes with the module.
    forgetEvaluationEvents();
    releaseEvaluations();
    resetExecution();
    resetSessions();
    forgetInterpreterLinks();
    forgetExitHandler();
    // The buffer of the last reply; the handshake, the port and the limits
    // are the process's and stay.
    std::lock_guard<std::mutex> lock(resultMutex);
    SocketApiUtils::XML_RESULT_STRING = HostString("");
    return true;
}

}  // namespace QorSocketApi
