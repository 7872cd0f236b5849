#include "interpreter/InterpreterLink.h"

#include <atomic>
#include <map>
#include <vector>


namespace QorSocketApi {
namespace {

// Guards links(). An interpreter's entry is made and removed on its own thread.
// Both allocated once and never destroyed, so that they outlive the network
// thread at any exit of the process.
std::mutex& linksMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::map<Tcl_Interp*, std::shared_ptr<InterpreterLink>>& links() {
    static auto* table = new std::map<Tcl_Interp*, std::shared_ptr<InterpreterLink>>;
    return *table;
}

void onInterpreterDeleted(ClientData linkData, Tcl_Interp* interp);

// The interpreter is gone for the module: nothing more is evaluated or
// cancelled in it, the open server closes if it serves it, and its
// connections end, each with an error reply for what it waited for.
// Told of each interpreter that is gone; set by the module.
std::atomic<InterpreterGoneHandler> goneHandler{nullptr};

void retire(const std::shared_ptr<InterpreterLink>& link) {
    {
        std::lock_guard<std::mutex> lock(link->mutex);
        link->alive = false;
    }
    const InterpreterGoneHandler handler = goneHandler.load(std::memory_order_acquire);
    if (handler != nullptr) handler(link);
}

void onInterpreterDeleted(ClientData linkData, Tcl_Interp* interp) {
    std::shared_ptr<InterpreterLink> link;
    {
        std::lock_guard<std::mutex> lock(linksMutex());
        const auto found = links().find(interp);
        if (found == links().end() || found->second.get() != linkData) return;
        link = found->second;
        links().erase(found);
    }
    retire(link);
}

}  // namespace

std::shared_ptr<InterpreterLink> linkFor(Tcl_Interp* interp) {
    std::lock_guard<std::mutex> lock(linksMutex());
    std::shared_ptr<InterpreterLink>& entry = links()[interp];
    if (!entry) {
        entry = std::make_shared<InterpreterLink>(interp, Tcl_GetCurrentThread());
        const char* version = Tcl_GetVar(interp, "tcl_patchLevel", TCL_GLOBAL_ONLY);
        entry->tclVersion = version != nullptr ? version : "";
        Tcl_CallWhenDeleted(interp, onInterpreterDeleted, entry.get());
    }
    return entry;
}

void setInterpreterGoneHandler(InterpreterGoneHandler handler) {
    goneHandler.store(handler, std::memory_order_release);
}

void forgetInterpretersOfThread(Tcl_ThreadId thread) {
    std::vector<std::shared_ptr<InterpreterLink>> gone;
    {
        std::lock_guard<std::mutex> lock(linksMutex());
        for (auto it = links().begin(); it != links().end();) {
            if (it->second->ownerThread != thread) {
                ++it;
                continue;
            }
            Tcl_DontCallWhenDeleted(it->first, onInterpreterDeleted, it->second.get());
            gone.push_back(it->second);
            it = links().erase(it);
        }
    }
    for (const auto& link : gone) retire(link);
}

void forgetInterpreterLinks() {
    std::lock_guard<std::mutex> lock(linksMutex());
    for (auto& entry : links()) {
        Tcl_DontCallWhenDeleted(entry.first, onInterpreterDeleted, entry.second.get());
    }
    links().clear();
}

}  // namespace QorSocketApi
