// The epoll notifier: one ThreadNotifier per thread that runs Tcl's event
// loop, owned by the process-wide NotifierRegistry, and the eight procedures
// Tcl calls through Tcl_SetNotifier.
//
// Flow of one file event: Tcl_WaitForEvent -> epoll_wait on the thread's set
// -> the handler's readyMask is set and one FileEvent is queued on the
// thread's Tcl event queue -> Tcl_ServiceEvent runs fileEventProc -> the
// handler's proc is called with what is ready and still wanted.
#include "EpollNotifier.h"
#include "StderrSink.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <tcl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace ulvo_host {
namespace {

constexpr int kTclIo = TCL_READABLE | TCL_WRITABLE;
// Ready descriptors taken from the kernel per wait; more stay ready for the next.
constexpr int kMaxEventsPerWait = 256;

std::uint32_t epollEventsFor(int tclMask) {
    std::uint32_t events = 0;
    if ((tclMask & TCL_READABLE) != 0) events |= EPOLLIN;
    if ((tclMask & TCL_WRITABLE) != 0) events |= EPOLLOUT;
    if ((tclMask & TCL_EXCEPTION) != 0) events |= EPOLLPRI;
    return events;
}

// A hang-up or an error is reported as readable and writable, as select()
// reports it: the next read or write returns at once with the news.
int tclMaskFor(std::uint32_t events) {
    int mask = 0;
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) mask |= TCL_READABLE;
    if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) mask |= TCL_WRITABLE;
    if ((events & EPOLLPRI) != 0) mask |= TCL_EXCEPTION;
    return mask;
}

// One line in the host's log; never throws, since Tcl calls the notifier.
void report(const char* what, const char* detail) noexcept {
    try {
        writeHostLine(std::string("ulvo-host: event notifier: ") + what + detail + "\n");
    } catch (...) {
    }
}

void reportFailure(const char* what) noexcept {
    char detail[128];
    std::snprintf(detail, sizeof detail, " failed: %s", std::strerror(errno));
    report(what, detail);
}

// One descriptor's entry; the index into ThreadNotifier::handlers_ is the fd.
struct FileHandler {
    bool active = false;           // a handler is registered for this fd
    int mask = 0;                  // TCL_READABLE | TCL_WRITABLE | TCL_EXCEPTION wanted
    int readyMask = 0;             // seen ready since the handler last ran
    Tcl_FileProc* proc = nullptr;  // called with clientData and readyMask & mask
    ClientData clientData = nullptr;
    std::uint32_t epollEvents = 0;  // what the epoll set watches; valid while inEpoll
    bool inEpoll = false;
    bool alwaysReady = false;  // a regular file or the like, which epoll refuses
    // A FileEvent for this fd is in the thread's Tcl queue. Kept across
    // delete and create, so one fd never has two events queued at once.
    bool eventQueued = false;
};

// What waitForEvent queues for a ready descriptor. Tcl frees it (Tcl_Free)
// once fileEventProc has returned 1; it names the fd, not the handler,
// because the handler may be gone by the time the event is serviced.
struct FileEvent {
    Tcl_Event header;  // first, so that Tcl sees a Tcl_Event
    int fd;
};

int fileEventProc(Tcl_Event* event, int flags);

// The notifier state of one thread. Every member except alert() is used
// only by the thread that owns it.
class ThreadNotifier {
public:
    // A notifier with its epoll set and wake-up eventfd; null when the system
    // refuses either.
    static std::unique_ptr<ThreadNotifier> create() {
        const int epollFd = epoll_create1(EPOLL_CLOEXEC);
        if (epollFd < 0) {
            reportFailure("epoll_create1");
            return nullptr;
        }
        const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd < 0) {
            reportFailure("eventfd");
            close(epollFd);
            return nullptr;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = wakeFd;
        if (epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event) != 0) {
            reportFailure("epoll_ctl on the wake-up descriptor");
            close(wakeFd);
            close(epollFd);
            return nullptr;
        }
        return std::unique_ptr<ThreadNotifier>(new (std::nothrow) ThreadNotifier(epollFd, wakeFd));
    }

    ~ThreadNotifier() {
        close(wakeFd_);
        close(epollFd_);
    }
    ThreadNotifier(const ThreadNotifier&) = delete;
    ThreadNotifier& operator=(const ThreadNotifier&) = delete;

    // True once Tcl's initNotifierProc handed this state to Tcl: then only
    // finalizeNotifierProc frees it.
    bool ownedByTcl = false;

    // Registers or updates fd's handler. Watching the same events for the
    // same owner again costs no system call: Tcl's channels re-register
    // after every read.
    void setHandler(int fd, int mask, Tcl_FileProc* proc, ClientData clientData) {
        if (fd < 0) return;
        if (static_cast<std::size_t>(fd) >= handlers_.size()) handlers_.resize(static_cast<std::size_t>(fd) + 1);
        FileHandler& handler = handlers_[static_cast<std::size_t>(fd)];
        // A different owner may hold a new descriptor under an old number
        // (closed without Tcl_DeleteFileHandler), so its registration is
        // renewed rather than trusted.
        const bool newOwner = !handler.active || handler.proc != proc || handler.clientData != clientData;
        if (!handler.active) handler.readyMask = 0;
        handler.active = true;
        handler.mask = mask;
        handler.proc = proc;
        handler.clientData = clientData;
        if (handler.alwaysReady) {
            if (!newOwner) return;
            forgetAlwaysReady(fd);
        }

        const std::uint32_t wanted = epollEventsFor(mask);
        if (wanted == 0) {
            unwatch(fd, handler);
            return;
        }
        if (handler.inEpoll && handler.epollEvents == wanted && !newOwner) return;
        epoll_event event{};
        event.events = wanted;
        event.data.fd = fd;
        int op = handler.inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        int rc = epoll_ctl(epollFd_, op, fd, &event);
        if (rc != 0 && op == EPOLL_CTL_MOD && errno == ENOENT) {
            op = EPOLL_CTL_ADD;
            rc = epoll_ctl(epollFd_, op, fd, &event);
        } else if (rc != 0 && op == EPOLL_CTL_ADD && errno == EEXIST) {
            op = EPOLL_CTL_MOD;
            rc = epoll_ctl(epollFd_, op, fd, &event);
        }
        if (rc == 0) {
            handler.inEpoll = true;
            handler.epollEvents = wanted;
            return;
        }
        handler.inEpoll = false;
        handler.epollEvents = 0;
        // epoll refuses regular files and directories; select() calls them
        // always ready, and so does this notifier. Any other refusal (a
        // descriptor that is not open) leaves a handler that never fires.
        if (errno == EPERM) {
            handler.alwaysReady = true;
            alwaysReady_.push_back(fd);
        }
    }

    // Forgets fd's handler. The descriptor may already be closed.
    void removeHandler(int fd) {
        if (fd < 0 || static_cast<std::size_t>(fd) >= handlers_.size()) return;
        FileHandler& handler = handlers_[static_cast<std::size_t>(fd)];
        if (!handler.active) return;
        unwatch(fd, handler);
        if (handler.alwaysReady) forgetAlwaysReady(fd);
        handler.active = false;
        handler.mask = 0;
        handler.readyMask = 0;
        handler.proc = nullptr;
        handler.clientData = nullptr;
    }

    // Waits until a descriptor is ready, an alert comes or timePtr has passed
    // (null: no limit; zero: only looks), and queues one FileEvent per ready
    // descriptor. Returns 0, or -1 when the wait itself failed.
    int wait(const Tcl_Time* timePtr) {
        timespec timeout{};
        const timespec* timeoutPtr = nullptr;
        if (anyAlwaysReady()) {
            timeoutPtr = &timeout;
        } else if (timePtr != nullptr) {
            const long usec = std::max(0L, timePtr->usec);
            timeout.tv_sec = std::max(0L, timePtr->sec) + usec / 1000000;
            timeout.tv_nsec = (usec % 1000000) * 1000;
            timeoutPtr = &timeout;
        }

        epoll_event events[kMaxEventsPerWait];
        int count = 0;
        // Right after an event, the next one (a remote command handed over
        // by the module's network thread, for one) usually follows within
        // microseconds: look for it a few times before going to sleep, which
        // saves the wake-up. Only just after activity, so an idle host
        // sleeps at once and costs no CPU.
        const bool sleeping = timeoutPtr == nullptr || timeout.tv_sec != 0 || timeout.tv_nsec != 0;
        if (sleeping && std::chrono::steady_clock::now() - lastEvent_ < kPollAfterActivity) {
            const timespec now{};
            const auto until = std::chrono::steady_clock::now() + kPollBeforeSleep;
            do {
                count = waitForEvents(events, &now);
            } while (count == 0 && std::chrono::steady_clock::now() < until);
        }
        if (count == 0) count = waitForEvents(events, timeoutPtr);
        if (count > 0) lastEvent_ = std::chrono::steady_clock::now();
        if (count < 0) {
            if (errno == EINTR) return 0;
            reportFailure("epoll_wait");
            return -1;
        }
        for (int i = 0; i < count; ++i) {
            const int fd = events[i].data.fd;
            if (fd == wakeFd_) {
                std::uint64_t alerts = 0;
                const ssize_t ignored = read(wakeFd_, &alerts, sizeof alerts);
                (void)ignored;
                continue;
            }
            markReady(fd, tclMaskFor(events[i].events));
        }
        for (const int fd : alwaysReady_) markReady(fd, kTclIo);
        return 0;
    }

    // Runs fd's handler for the event Tcl is servicing now.
    void dispatch(int fd) {
        if (fd < 0 || static_cast<std::size_t>(fd) >= handlers_.size()) return;
        FileHandler& handler = handlers_[static_cast<std::size_t>(fd)];
        handler.eventQueued = false;
        if (!handler.active) return;
        const int mask = handler.readyMask & handler.mask;
        handler.readyMask = 0;
        if (mask == 0) return;
        // The proc may create or delete handlers, which may move handlers_.
        Tcl_FileProc* const proc = handler.proc;
        const ClientData clientData = handler.clientData;
        proc(clientData, mask);
    }

    // Wakes this thread's wait, or makes its next one return at once. Safe
    // from any thread while the notifier exists.
    void alert() {
        const std::uint64_t one = 1;
        const ssize_t ignored = write(wakeFd_, &one, sizeof one);
        (void)ignored;
    }

private:
    ThreadNotifier(int epollFd, int wakeFd) : epollFd_(epollFd), wakeFd_(wakeFd) {}

    // How recent the last event must be for a wait to look before it sleeps,
    // and how long it looks.
    static constexpr std::chrono::microseconds kPollAfterActivity{2000};
    static constexpr std::chrono::microseconds kPollBeforeSleep{40};
    std::chrono::steady_clock::time_point lastEvent_;

    int waitForEvents(epoll_event* events, const timespec* timeout) const {
        // epoll_pwait2 takes the timeout to the nanosecond, so a timer due in
        // less than a millisecond neither wakes early nor spins.
        static std::atomic<bool> havePwait2{true};
        if (havePwait2.load(std::memory_order_relaxed)) {
            const int count = epoll_pwait2(epollFd_, events, kMaxEventsPerWait, timeout, nullptr);
            if (count >= 0 || errno != ENOSYS) return count;
            havePwait2.store(false, std::memory_order_relaxed);
        }
        int millis = -1;
        if (timeout != nullptr) {
            const long rounded = timeout->tv_sec * 1000 + (timeout->tv_nsec + 999999) / 1000000;
            millis = static_cast<int>(std::min(rounded, 2147483647L));
        }
        return epoll_wait(epollFd_, events, kMaxEventsPerWait, millis);
    }

    bool anyAlwaysReady() const {
        for (const int fd : alwaysReady_) {
            if ((handlers_[static_cast<std::size_t>(fd)].mask & kTclIo) != 0) return true;
        }
        return false;
    }

    void markReady(int fd, int ready) {
        if (fd < 0 || static_cast<std::size_t>(fd) >= handlers_.size()) return;
        FileHandler& handler = handlers_[static_cast<std::size_t>(fd)];
        if (!handler.active) return;
        if ((ready & handler.mask) == 0) {
            // Only a hang-up or error the handler does not ask about (it
            // wants TCL_EXCEPTION alone): epoll would report it on every
            // wait, so the descriptor leaves the set until its mask changes.
            if (handler.inEpoll) unwatch(fd, handler);
            return;
        }
        handler.readyMask = ready;
        if (handler.eventQueued) return;
        // Tcl's queue owns the event from here and frees it with Tcl_Free.
        auto* event = reinterpret_cast<FileEvent*>(Tcl_Alloc(static_cast<unsigned int>(sizeof(FileEvent))));
        event->header.proc = fileEventProc;
        event->header.nextPtr = nullptr;
        event->fd = fd;
        Tcl_QueueEvent(&event->header, TCL_QUEUE_TAIL);
        handler.eventQueued = true;
    }

    void unwatch(int fd, FileHandler& handler) {
        if (handler.inEpoll) {
            epoll_event unused{};
            // Fails harmlessly for a descriptor already closed, which the
            // kernel has taken out of the set by itself.
            epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, &unused);
        }
        handler.inEpoll = false;
        handler.epollEvents = 0;
    }

    void forgetAlwaysReady(int fd) {
        alwaysReady_.erase(std::remove(alwaysReady_.begin(), alwaysReady_.end(), fd), alwaysReady_.end());
        handlers_[static_cast<std::size_t>(fd)].alwaysReady = false;
    }

    const int epollFd_;
    const int wakeFd_;
    std::vector<FileHandler> handlers_;  // indexed by fd
    std::vector<int> alwaysReady_;       // fds of the handlers with alwaysReady set
};

// Owns every ThreadNotifier of the process. Alerts come from other threads
// with a pointer Tcl kept, so they go through here and reach only notifiers
// that still exist.
class NotifierRegistry {
public:
    ThreadNotifier* adopt(std::unique_ptr<ThreadNotifier> notifier) {
        ThreadNotifier* const raw = notifier.get();
        std::lock_guard<std::mutex> lock(mutex_);
        notifiers_.emplace(raw, std::move(notifier));
        return raw;
    }

    void destroy(ThreadNotifier* notifier) {
        std::unique_ptr<ThreadNotifier> doomed;
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = notifiers_.find(notifier);
        if (found == notifiers_.end()) return;
        doomed = std::move(found->second);
        notifiers_.erase(found);
    }

    void alert(ThreadNotifier* notifier) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (notifiers_.count(notifier) != 0) notifier->alert();
    }

private:
    std::mutex mutex_;  // guards notifiers_
    std::unordered_map<ThreadNotifier*, std::unique_ptr<ThreadNotifier>> notifiers_;
};

NotifierRegistry& registry() {
    static NotifierRegistry instance;
    return instance;
}

// This thread's notifier, or null before it has one.
thread_local ThreadNotifier* current = nullptr;

// Frees, when its thread ends, a notifier made on first use rather than by
// Tcl's initNotifierProc (Tcl never finalizes those).
struct FirstUseOwner {
    FirstUseOwner() = default;
    FirstUseOwner(const FirstUseOwner&) = delete;
    FirstUseOwner& operator=(const FirstUseOwner&) = delete;
    ~FirstUseOwner() {
        if (current != nullptr && !current->ownedByTcl) {
            registry().destroy(current);
            current = nullptr;
        }
    }
};

// This thread's notifier, made on first use; null only when the system
// refuses an epoll set.
ThreadNotifier* currentNotifier() {
    if (current != nullptr) return current;
    std::unique_ptr<ThreadNotifier> made = ThreadNotifier::create();
    if (made == nullptr) return nullptr;
    current = registry().adopt(std::move(made));
    static thread_local FirstUseOwner owner;
    (void)owner;
    return current;
}

int fileEventProc(Tcl_Event* event, int flags) {
    if ((flags & TCL_FILE_EVENTS) == 0) return 0;  // stays queued until file events are serviced
    if (current != nullptr) current->dispatch(reinterpret_cast<FileEvent*>(event)->fd);
    return 1;
}

// ---- The procedures Tcl calls ----
// None may let an exception reach Tcl; an allocation failure is reported and
// the call does nothing.

ClientData initNotifier() {
    try {
        ThreadNotifier* const notifier = currentNotifier();
        if (notifier == nullptr) Tcl_Panic("ulvo-host: cannot create the event notifier");
        notifier->ownedByTcl = true;
        return notifier;
    } catch (const std::exception& error) {
        Tcl_Panic("ulvo-host: cannot create the event notifier: %s", error.what());
    }
    return nullptr;
}

void finalizeNotifier(ClientData clientData) {
    auto* const notifier = static_cast<ThreadNotifier*>(clientData);
    if (notifier == nullptr) return;
    if (current == notifier) current = nullptr;
    registry().destroy(notifier);
}

void alertNotifier(ClientData clientData) {
    if (clientData != nullptr) registry().alert(static_cast<ThreadNotifier*>(clientData));
}

int waitForEvent(CONST86 Tcl_Time* timePtr) {
    try {
        ThreadNotifier* const notifier = currentNotifier();
        return notifier != nullptr ? notifier->wait(timePtr) : -1;
    } catch (const std::exception& error) {
        report(error.what(), "");
        return -1;
    }
}

void createFileHandler(int fd, int mask, Tcl_FileProc* proc, ClientData clientData) {
    try {
        ThreadNotifier* const notifier = currentNotifier();
        if (notifier != nullptr) notifier->setHandler(fd, mask, proc, clientData);
    } catch (const std::exception& error) {
        char what[64];
        std::snprintf(what, sizeof what, "cannot watch descriptor %d: ", fd);
        report(what, error.what());
    }
}

void deleteFileHandler(int fd) {
    if (current != nullptr) current->removeHandler(fd);
}

// Tcl computes the next timer itself and passes it to waitForEvent;
// setTimerProc serves notifiers embedded in a foreign event loop, which this
// one is not.
void setTimer(CONST86 Tcl_Time*) {}

// There is no notifier thread to start or stop when the service mode changes.
void serviceModeHook(int) {}

}  // namespace

void installEpollNotifier() {
    Tcl_NotifierProcs procs{};
    procs.setTimerProc = setTimer;
    procs.waitForEventProc = waitForEvent;
    procs.createFileHandlerProc = createFileHandler;
    procs.deleteFileHandlerProc = deleteFileHandler;
    procs.initNotifierProc = initNotifier;
    procs.finalizeNotifierProc = finalizeNotifier;
    procs.alertNotifierProc = alertNotifier;
    procs.serviceModeHookProc = serviceModeHook;
    Tcl_SetNotifier(&procs);
}

}  // namespace ulvo_host
