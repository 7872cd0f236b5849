#include "interpreter/ThreadReporting.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "QorSocketApi_SocketApiUtils.h"
#include "interpreter/InterpreterState.h"

namespace QorSocketApi {
namespace {

// The threads evaluating now, in the order they started. Guarded by
// resultMutex; allocated once and never destroyed, so that a host thread
// that reports at the process's exit finds it.
std::vector<ThreadReporting*>& evaluatingThreads() {
    static auto* threads = new std::vector<ThreadReporting*>;
    return *threads;
}

}  // namespace

ThreadReporting& ownReporting() {
    thread_local ThreadReporting own(SocketApiUtils::XML_RESULT_STRING);
    return own;
}

ThreadReporting& reportingTarget() {
    ThreadReporting& own = ownReporting();
    const std::vector<ThreadReporting*>& threads = evaluatingThreads();
    if (own.evaluating > 0 || threads.empty()) return own;
    return *threads.back();
}

void beginEvaluating() {
    ThreadReporting& own = ownReporting();
    std::lock_guard<std::mutex> lock(resultMutex);
    if (own.evaluating++ == 0) evaluatingThreads().push_back(&own);
}

void endEvaluating() {
    ThreadReporting& own = ownReporting();
    std::lock_guard<std::mutex> lock(resultMutex);
    if (own.evaluating == 0 || --own.evaluating > 0) return;
    std::vector<ThreadReporting*>& threads = evaluatingThreads();
    threads.erase(std::remove(threads.begin(), threads.end(), &own), threads.end());
}

}  // namespace QorSocketApi
