// InterpreterLink: what the network thread knows of one host interpreter.
//
// The network thread never touches an interpreter: it hands evaluations to
// the interpreter's own thread (ownerThread) and, for Kill, asks Tcl to
// cancel the running script, which Tcl allows from any thread. The link says
// whether the interpreter still exists, so that neither happens once the
// host has deleted it.
#pragma once

#include <tcl.h>

#include <memory>
#include <mutex>
#include <string>

namespace QorSocketApi {

struct InterpreterLink {
    InterpreterLink(Tcl_Interp* target, Tcl_ThreadId owner) : interp(target), ownerThread(owner) {}
    InterpreterLink(const InterpreterLink&) = delete;
    InterpreterLink& operator=(const InterpreterLink&) = delete;

    Tcl_Interp* const interp;         // valid while alive; dereferenced on ownerThread only
    const Tcl_ThreadId ownerThread;   // the thread that opened the server with interp
    std::string tclVersion;           // the interpreter's tcl_patchLevel, read once on ownerThread

    // Guards alive. Held around Tcl_CancelEval, so that a cancel never races
    // the interpreter's deletion.
    std::mutex mutex;
    bool alive = true;

    bool isAlive() {
        std::lock_guard<std::mutex> lock(mutex);
        return alive;
    }
};

// The link of interp, made (and its deletion watched) on first use. Called on
// interp's own thread. When the host deletes interp, or interp's thread ends,
// the link is marked dead and the handler set below is told, on that thread.
std::shared_ptr<InterpreterLink> linkFor(Tcl_Interp* interp);

// What the module does when an interpreter has gone: it closes the open
// server if that serves the interpreter, and ends the connections that
// evaluate in it, each with an error reply for what it waited for.
using InterpreterGoneHandler = void (*)(const std::shared_ptr<InterpreterLink>& link);
void setInterpreterGoneHandler(InterpreterGoneHandler handler);


// The thread is ending: every interpreter of it is treated as deleted.
// Called on that thread.
void forgetInterpretersOfThread(Tcl_ThreadId thread);

// Stops watching every interpreter (the module is being unloaded).
void forgetInterpreterLinks();

}  // namespace QorSocketApi
