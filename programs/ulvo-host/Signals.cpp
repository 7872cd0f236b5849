#include "Signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "QorSocketApi_SocketApiUtils.h"

namespace ulvo_host {
namespace {

// Written once by blockStopSignals before any other thread exists; only
// read afterwards (by the watcher and by the fork child handler).
sigset_t stopSignals;

// Made by startSignalWatcher before the watcher starts and kept for the
// life of the process: the watcher writes the write end, the event loop of
// the interpreter's thread reads the read end.
int wakePipe[2] = {-1, -1};

std::atomic<bool> stopFlag{false};

std::mutex cancelMutex;
Tcl_Interp* cancelTarget = nullptr;  // guarded by cancelMutex

// Runs in the child of every fork, before it goes on to exec: only
// async-signal-safe calls here.
void unblockInChild() { pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr); }

void drainWakePipe(ClientData, int) {
    char buffer[16];
    while (read(wakePipe[0], buffer, sizeof buffer) > 0) {
    }
}

void watchSignals() {
    for (;;) {
        int signal = 0;
        if (sigwait(&stopSignals, &signal) != 0) continue;
        if (stopFlag.exchange(true)) _exit(0);
        {
            std::lock_guard<std::mutex> lock(cancelMutex);
            if (cancelTarget != nullptr) Tcl_CancelEval(cancelTarget, nullptr, nullptr, TCL_CANCEL_UNWIND);
        }
        QorSocketApi::SocketApiUtils::CancelEvaluation();
        const char byte = 1;
        const ssize_t ignored = write(wakePipe[1], &byte, 1);
        (void)ignored;
    }
}

}  // namespace

bool blockStopSignals() {
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    signal(SIGPIPE, SIG_IGN);
    return pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) == 0 &&
           pthread_atfork(nullptr, nullptr, unblockInChild) == 0;
}

bool startSignalWatcher() {
    if (pipe2(wakePipe, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    Tcl_CreateFileHandler(wakePipe[0], TCL_READABLE, drainWakePipe, nullptr);
    std::thread(watchSignals).detach();
    return true;
}

void setCancelTarget(Tcl_Interp* interp) {
    std::lock_guard<std::mutex> lock(cancelMutex);
    cancelTarget = interp;
}

bool stopRequested() { return stopFlag.load(); }

}  // namespace ulvo_host
