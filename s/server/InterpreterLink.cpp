/*
 * Keeps one shared link per Tcl interpreter and retires it when that interpreter is deleted.
 * linkFor registers onInterpreterDeleted once, with the new link; the callback drops the table
 * entry, marks the link dead, then closes what still uses it.
 */
#include "server/InterpreterLink.h"

#include <map>

#include "QorSocketApi_SocketApiUtils.h"
#include "server/ApiServer.h"
#include "server/ModuleState.h"
#include "server/NetworkLoop.h"

namespace QorSocketApi {
namespace {

// Guards links(). An interpreter's entry is made and removed on its own thread.
std::mutex& linksMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<Tcl_Interp*, std::shared_ptr<InterpreterLink>>& links() {
    static std::map<Tcl_Interp*, std::shared_ptr<InterpreterLink>> table;
    return table;
}

void onInterpreterDeleted(ClientData linkData, Tcl_Interp* interp) {
    std::shared_ptr<InterpreterLink> link;
    {
        std::lock_guard<std::mutex> lock(linksMutex());
        const auto found = links().find(interp);
        if (found == links().end() || found->second.get() != linkData) return;
        // This reference keeps the link alive once its table entry is erased; the steps below
        // still need it.
        link = found->second;
        links().erase(found);
    }
    {
        std::lock_guard<std::mutex> lock(link->mutex);
        link->alive = false;
    }
    if (apiServer && apiServer->link == link) SocketApiUtils::close_ulvo_api_server();
    const InterpreterLink* gone = link.get();
    networkLoop().call([gone] { networkLoop().closeConnectionsOf(gone); });
}

}  // namespace

std::shared_ptr<InterpreterLink> linkFor(Tcl_Interp* interp) {
    std::lock_guard<std::mutex> lock(linksMutex());
    // A new interpreter gets an empty pointer here, which the next lines fill through the
    // reference.
    std::shared_ptr<InterpreterLink>& entry = links()[interp];
    if (!entry) {
        entry = std::make_shared<InterpreterLink>(interp, Tcl_GetCurrentThread());
        Tcl_CallWhenDeleted(interp, onInterpreterDeleted, entry.get());
    }
    return entry;
}

void forgetInterpreterLinks() {
    std::lock_guard<std::mutex> lock(linksMutex());
    for (auto& entry : links()) {
        // Tcl finds the callback by function and client data, so this needs the registered pointer
        // and must run before the table is cleared.
        Tcl_DontCallWhenDeleted(entry.first, onInterpreterDeleted, entry.second.get());
    }
    links().clear();
}

}  // namespace QorSocketApi
