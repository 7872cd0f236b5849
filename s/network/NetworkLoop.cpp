#include "network/NetworkLoop.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "host/MessageReporter.h"
#include "interpreter/Evaluation.h"
#include "interpreter/InterpreterState.h"
#include "network/AccessControl.h"
#include "network/CommandExecution.h"
#include "network/NetworkState.h"
#include "network/PacketFraming.h"
#include "network/RequestHandler.h"
#include "network/Sessions.h"
#include "wire/WireMessages.h"

namespace QorSocketApi {
namespace {

// epoll data: the wake-up descriptor, a listener (tag bit set) or a connection.
constexpr std::uint64_t kWakeData = 0;
constexpr std::uint64_t kListenerTag = std::uint64_t{1} << 63;
// Connections accepted from one listener per readiness event, so that a
// connection storm does not keep the loop from the connections it has.
constexpr int kAcceptsPerEvent = 64;
// How often deadlines (refused clients, clients that take no reply) are checked.
constexpr int kDeadlineCheckMs = 100;

// Stops the network thread at the process's exit (exit(), a return from
// main, a Tcl exit procedure that skips Tcl's exit handlers), before the
// module-wide objects it uses, all made before the thread first started,
// are destroyed.
void stopAtProcessExit() { networkLoop().stop(); }

}  // namespace

// Allocated once and never destroyed; its thread is stopped at exit.
NetworkLoop& networkLoop() {
    static auto* loop = new NetworkLoop;
    return *loop;
}

namespace {
bool exitStopRegistered = false;  // guarded by the loop's mutex_
}  // namespace

NetworkLoop::~NetworkLoop() { stop(); }

bool NetworkLoop::start(std::string* reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return true;
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epollFd_ < 0 || wakeFd_ < 0) {
        if (reason != nullptr) *reason = std::string("cannot set up the network thread: ") + std::strerror(errno);
        if (epollFd_ >= 0) ::close(epollFd_);
        if (wakeFd_ >= 0) ::close(wakeFd_);
        epollFd_ = wakeFd_ = -1;
        return false;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeData;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &event) != 0) {
        if (reason != nullptr) *reason = std::string("cannot set up the network thread: ") + std::strerror(errno);
        ::close(epollFd_);
        ::close(wakeFd_);
        epollFd_ = wakeFd_ = -1;
        return false;
    }
    stopping_ = false;
    draining_ = false;
    repliesFlushed_ = false;
    startedAt_ = Clock::now();
    if (!exitStopRegistered && this == &networkLoop()) {
        std::atexit(stopAtProcessExit);
        exitStopRegistered = true;
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::exception& failure) {
        if (reason != nullptr) *reason = std::string("cannot start the network thread: ") + failure.what();
        ::close(epollFd_);
        ::close(wakeFd_);
        epollFd_ = wakeFd_ = -1;
        return false;
    }
    running_ = true;
    return true;
}

void NetworkLoop::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) return;
        stopping_ = true;
        const std::uint64_t one = 1;
        const ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
        (void)ignored;
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    ::close(epollFd_);
    ::close(wakeFd_);
    epollFd_ = wakeFd_ = -1;
    tasks_.clear();
    running_ = false;
    changed_.notify_all();
}

bool NetworkLoop::running() {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_ && !stopping_;
}

bool NetworkLoop::post(Task task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_ || stopping_) return false;
    const bool wasEmpty = tasks_.empty();
    tasks_.push_back(std::move(task));
    if (wasEmpty) {
        const std::uint64_t one = 1;
        const ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
        (void)ignored;
    }
    return true;
}

bool NetworkLoop::onLoopThread() const { return loopThread_.load() == std::this_thread::get_id(); }

bool NetworkLoop::call(const Task& task) {
    if (onLoopThread()) {
        task();
        return true;
    }
    // Guarded by mutex_.
    auto done = std::make_shared<bool>(false);
    const bool posted = post([this, &task, done] {
        task();
        std::lock_guard<std::mutex> lock(mutex_);
        *done = true;
        changed_.notify_all();
    });
    if (!posted) return false;
    // The task refers to the caller's frame: it has run, or the loop has
    // stopped and dropped it unrun, before the caller may go on. A loop that
    // is stopping finishes its turn first, so this wait is short.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return *done || !running_; });
    return *done;
}

bool NetworkLoop::finishReplies(int timeoutMs) {
    const bool posted = post([this] {
        draining_ = true;
        closeListeners();
    });
    if (!posted) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                             [&] { return repliesFlushed_ || !running_ || stopping_; });
}

bool NetworkLoop::addListener(int fd, std::shared_ptr<InterpreterLink> link, std::string* reason) {
    const std::uint64_t key = kListenerTag | nextListener_++;
    // New clients are accepted and judged on the access gate's thread, so
    // that refusing them takes nothing from this one; those let in come
    // here as tasks. Without the gate, this thread accepts them itself.
    const bool gated = accessGate().watch(fd, [this, link](std::shared_ptr<AcceptedSocket> client) {
        post([this, link, client] { admit(client->take(), client->host(), client->port(), link); });
    });
    if (gated) {
        listeners_[key] = std::unique_ptr<Listener>(new Listener{fd, std::move(link)});
        return true;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = key;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) != 0) {
        if (reason != nullptr) *reason = std::string("cannot watch the listening socket: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    listeners_[key] = std::unique_ptr<Listener>(new Listener{fd, std::move(link)});
    return true;
}

void NetworkLoop::closeListeners() {
    for (auto& entry : listeners_) {
        accessGate().forget(entry.second->fd);
        ::close(entry.second->fd);
    }
    listeners_.clear();
}

void NetworkLoop::closeConnectionsOf(const InterpreterLink* link) {
    for (auto& entry : connections_) {
        ApiConnection& connection = *entry.second;
        if (connection.link.get() != link || connection.closed()) continue;
        endForGoneInterpreter(connection);
        refresh(connection);
    }
}

void NetworkLoop::countConnections(std::size_t* served, std::size_t* sessions) const {
    std::size_t inSession = 0;
    for (const auto& entry : connections_) {
        if (entry.second->session && !entry.second->closed()) ++inSession;
    }
    *served = connections_.size() - refusedHeld_;
    *sessions = inSession;
}

ApiConnection* NetworkLoop::connection(ConnectionId id) {
    const auto found = connections_.find(id);
    if (found == connections_.end() || found->second->closed()) return nullptr;
    return found->second.get();
}

void NetworkLoop::watch(ApiConnection& connection) {
    if (connection.closed() || connection.has(kUnwatched)) return;
    // Input is watched edge-triggered for as long as it may come, so that
    // handling a request changes nothing in epoll: what comes while input is
    // not wanted is read when it is wanted again (kMayHaveInput). A
    // draining connection's input is watched level-triggered, while wanted:
    // it is thrown away a bounded amount at a time.
    std::uint32_t desired = 0;
    if (connection.draining()) {
        if (wantsInput(connection)) desired |= EPOLLIN | EPOLLRDHUP;
    } else if (!connection.has(kInputEnded)) {
        desired |= EPOLLIN | EPOLLRDHUP | EPOLLET;
    }
    if (connection.outputPending()) desired |= EPOLLOUT;
    if (desired == connection.interest) return;
    epoll_event event{};
    event.events = desired;
    event.data.u64 = connection.id;
    if (epoll_ctl(epollFd_, EPOLL_CTL_MOD, connection.fd, &event) != 0) {
        // A connection epoll no longer reports on would never be served.
        ULVO_MESSAGE().error("Closed a ULVO remote connection from %s on port %d: cannot watch its socket: %s\n",
                             connection.peerHost.c_str(), connection.peerPort, std::strerror(errno));
        return closeConnection(connection);
    }
    connection.interest = desired;
}

void NetworkLoop::refresh(ApiConnection& connection) {
    if (connection.closed()) return;
    if (connection.draining() || connection.outputPending()) timersNeeded_ = true;
    if (connection.draining()) {
        if (settleDraining(connection)) watch(connection);
        return;
    }
    if (connection.has(kMayHaveInput) && wantsInput(connection)) {
        readAvailable(connection);
        if (connection.closed()) return;
    }
    if (!connection.has(kQueued) && mayServe(connection) && requestWaiting(connection)) {
        (connection.session ? sessionReady_ : ready_).push_back(connection.id);
        connection.set(kQueued);
    }
    watch(connection);
}

void NetworkLoop::acceptFrom(const Listener& listener) {
    for (int accepted = 0; accepted < kAcceptsPerEvent; ++accepted) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int fd = accept4(listener.fd, reinterpret_cast<sockaddr*>(&address), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE) refuseForLackOfDescriptors(listener.fd, &spareFd_);
            return;
        }
        int port = 0;
        const std::string host = numericHost(address, length, &port);
        // Who may connect: a client the policy turns away gets one refusal
        // and is closed after it, before it reaches the handshake. Refused
        // clients never count against the cap, so that however many a user
        // who may not connect opens, the host's own user still gets in.
        const access::Decision decision = checkAccess(fd);
        if (!decision.allowed) {
            ULVO_MESSAGE().status("Refused a ULVO remote connection from %s on port %d: %s.\n", host.c_str(), port,
                                  decision.reason.c_str());
            refuse(fd, host, port, listener.link);
            continue;
        }
        admit(fd, host, port, listener.link);
    }
}

void NetworkLoop::admit(int fd, const std::string& host, int port, const std::shared_ptr<InterpreterLink>& link) {
    if (draining_) {
        // Let in by the gate as the listeners closed: like a client still in
        // the backlog then, it is not served.
        ::close(fd);
        return;
    }
    const std::size_t served = connections_.size() - refusedHeld_;
    const int cap = maxConnections.load(std::memory_order_relaxed);
    if (static_cast<long>(served) >= cap) {
        ULVO_MESSAGE().status(
            "Refused a ULVO remote connection from %s on port %d: %d connections are open, the most "
            "allowed.\n",
            host.c_str(), port, static_cast<int>(served));
        ApiConnection turnedAway(nextId_++, fd, link);
        discardAvailable(turnedAway);  // so that the close sends no reset; the record closes the socket
        return;
    }
    // Replies leave in one write each; without this, the last segment of
    // a reply larger than one write waits for the client's delayed ACK.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    auto record = std::make_unique<ApiConnection>(nextId_++, fd, link);
    record->peerHost = host;
    record->peerPort = port;
    ULVO_MESSAGE().status("Accepted a new ULVO remote connection from %s on port %d.\n", host.c_str(), port);
    ApiConnection& connection = *record;
    connections_[record->id] = std::move(record);
    watchNew(connection);
}

bool NetworkLoop::watchNew(ApiConnection& connection) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.u64 = connection.id;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, connection.fd, &event) != 0) {
        // Never reported on, it would be counted and never served: it goes
        // at the end of this turn, like any closed connection.
        ULVO_MESSAGE().error("Closed a ULVO remote connection from %s on port %d: cannot watch its socket: %s\n",
                             connection.peerHost.c_str(), connection.peerPort, std::strerror(errno));
        closeConnection(connection);
        return false;
    }
    connection.interest = event.events;
    return true;
}

void NetworkLoop::refuse(int fd, const std::string& host, int port, const std::shared_ptr<InterpreterLink>& link) {
    auto record = std::make_unique<ApiConnection>(nextId_++, fd, link);
    record->peerHost = host;
    record->peerPort = port;
    sendReply(*record, makeErrorReply(wire::kNotAllowed, ""));
    if (refusedHeld_ >= kRefusedBudget) {
        // No room to wait for the client to read the refusal: what it has
        // sent is read, so that the close sends no reset over the reply, and
        // the record closes the socket as it goes.
        discardAvailable(*record);
        return;
    }
    // Held until the client closes or its drain time ends, so that input it
    // sends after the refusal does not make the kernel reset the reply away.
    ApiConnection& connection = *record;
    connection.set(kRefused);
    ++refusedHeld_;
    connections_[record->id] = std::move(record);
    if (watchNew(connection)) closeAfterReply(connection);
    refresh(connection);
}

void NetworkLoop::onConnectionEvent(ApiConnection& connection, std::uint32_t events) {
    if ((events & EPOLLOUT) != 0 && flushOutput(connection) && connection.session) sessionWritable(connection);
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) connection.set(kPeerHungUp);
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        if (connection.draining()) {
            discardAvailable(connection);
        } else if (wantsInput(connection)) {
            readAvailable(connection);
        } else if ((events & (EPOLLIN | EPOLLRDHUP)) != 0) {
            connection.set(kMayHaveInput);
        }
        if ((events & (EPOLLHUP | EPOLLERR)) != 0 && !connection.has(kInputEnded) && !wantsInput(connection)) {
            // The peer is gone while its input is not wanted: epoll reports
            // that whatever it watches, so stop watching the socket; what is
            // pending is still handled in turn.
            connection.set(kInputEnded);
        }
        if ((events & (EPOLLHUP | EPOLLERR)) != 0 && connection.has(kInputEnded) && !connection.outputPending() &&
            !connection.has(kUnwatched)) {
            epoll_ctl(epollFd_, EPOLL_CTL_DEL, connection.fd, nullptr);
            connection.set(kUnwatched);
        }
    }
    refresh(connection);
}

void NetworkLoop::hold(ApiConnection& connection) { held_.push_back(connection.id); }

void NetworkLoop::closing(ApiConnection& connection) {
    sessionConnectionClosed(connection);
    noteClosed();
}

void NetworkLoop::endSessionJob(EvaluationOutcome& outcome) { sessionJobEnded(outcome); }

bool NetworkLoop::workWaiting() const {
    if (draining_) return false;
    if (!sessionReady_.empty()) return true;
    if (!held_.empty()) return heldRequestMayGo();
    return !ready_.empty() && mayStartBlockingEvaluation();
}

bool NetworkLoop::heldRequestMayGo() const {
    const auto found = connections_.find(held_.front());
    // A connection gone or without its request is dropped from the queue.
    if (found == connections_.end() || !found->second->waiting) return true;
    const ApiConnection::WaitingRequest& request = *found->second->waiting;
    return !waitsForEvaluations(request.command, request.nonBlocking);
}

void NetworkLoop::serveOne(ApiConnection& connection) {
    connection.clear(kQueued);
    if (!mayServe(connection)) return refresh(connection);
    try {
        handleRequest(connection);
    } catch (const std::exception& failure) {
        // Out of memory while handling the request: give up on the client,
        // keep serving the others.
        ULVO_MESSAGE().error("Closed a ULVO remote connection: %s\n", failure.what());
        closeConnection(connection);
    }
    refresh(connection);
}

void NetworkLoop::serveSessions() {
    // Session connections are served in every turn, whatever the version
    // 1.0 requests wait for: nothing of a session waits for being busy.
    std::size_t turns = sessionReady_.size();
    while (turns-- > 0 && !draining_ && !sessionReady_.empty()) {
        ApiConnection* connection = this->connection(sessionReady_.front());
        sessionReady_.pop_front();
        if (connection != nullptr) serveOne(*connection);
    }
}

void NetworkLoop::serveTurn() {
    // Every command that this turn starts goes to the interpreter's thread
    // in one Tcl event, with one wake-up, when the turn ends.
    openHandOver();
    serveSessions();
    serveConnections();
    try {
        closeHandOver();
    } catch (const std::exception& failure) {
        ULVO_MESSAGE().error("The ULVO network thread could not hand commands over: %s\n", failure.what());
    }
}

void NetworkLoop::serveConnections() {
    std::size_t turns = ready_.size() + held_.size();
    while (turns-- > 0) {
        if (draining_) return;
        ApiConnection* connection = nullptr;
        if (!held_.empty()) {
            // Requests that waited for the evaluations go first, in order,
            // and nothing new starts before them.
            if (!heldRequestMayGo()) return;
            connection = this->connection(held_.front());
            held_.pop_front();
            if (connection == nullptr || !connection->waiting) continue;
            const ApiConnection::WaitingRequest request = std::move(*connection->waiting);
            connection->waiting.reset();
            executeCommand(*connection, request.command, request.nonBlocking);
            refresh(*connection);
            continue;
        }
        if (ready_.empty() || !mayStartBlockingEvaluation()) return;
        connection = this->connection(ready_.front());
        ready_.pop_front();
        if (connection == nullptr) continue;
        serveOne(*connection);
    }
}

void NetworkLoop::checkDeadlines() {
    const Clock::time_point now = Clock::now();
    if (now < nextDeadlineCheck_) return;
    nextDeadlineCheck_ = now + std::chrono::milliseconds(kDeadlineCheckMs);
    const auto sendTimeout = std::chrono::milliseconds(sendTimeoutMs.load(std::memory_order_relaxed));
    timersNeeded_ = false;
    bool allFlushed = true;
    for (auto& entry : connections_) {
        ApiConnection& connection = *entry.second;
        if (connection.closed()) continue;
        if (connection.outputPending()) allFlushed = false;
        if (connection.draining()) {
            timersNeeded_ = true;
            if (now >= connection.drainDeadline) closeConnection(connection);
            continue;
        }
        if (!connection.outputPending()) continue;
        timersNeeded_ = true;
        if (now - connection.lastSendProgress >= sendTimeout) {
            ULVO_MESSAGE().status(
                "Closed the ULVO remote connection from %s on port %d: it took no reply bytes for %d ms.\n",
                connection.peerHost.c_str(), connection.peerPort, sendTimeoutMs.load(std::memory_order_relaxed));
            closeConnection(connection);
        }
    }
    // Replies still owed count as under way: a blocking command handed to
    // the interpreter's thread is answered, even if only to say it was
    // cancelled, before the host is told that every reply has gone.
    if (draining_ && allFlushed && !repliesOwed()) {
        std::lock_guard<std::mutex> lock(mutex_);
        repliesFlushed_ = true;
        changed_.notify_all();
    }
}

void NetworkLoop::dropClosed() {
    // Closing takes the descriptor out of epoll; the records of this turn's
    // closed connections go now, once nothing of the turn refers to them.
    for (auto it = connections_.begin(); it != connections_.end() && closedCount_ > 0;) {
        if (it->second->closed()) {
            if (it->second->has(kRefused)) --refusedHeld_;
            it = connections_.erase(it);
            --closedCount_;
        } else {
            ++it;
        }
    }
    closedCount_ = 0;
}

void NetworkLoop::runTasks() {
    std::vector<Task> tasks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks.swap(tasks_);
    }
    for (Task& task : tasks) {
        try {
            task();
        } catch (const std::exception& failure) {
            ULVO_MESSAGE().error("The ULVO network thread could not finish a task: %s\n", failure.what());
        }
    }
}

int NetworkLoop::hostEventsTimeout() {
    const int every = serveEventsMs.load(std::memory_order_relaxed);
    if (every <= 0 || !(nonBlockingUnderWay() || submittedJobUnderWay())) {
        nextHostEvents_ = Clock::time_point();
        return -1;
    }
    const Clock::time_point now = Clock::now();
    const auto period = std::chrono::milliseconds(every);
    if (nextHostEvents_ == Clock::time_point()) nextHostEvents_ = now + period;
    if (now >= nextHostEvents_) {
        markHostEventsDue();
        nextHostEvents_ = now + period;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextHostEvents_ - now).count();
    return left < 1 ? 1 : static_cast<int>(left);
}

void NetworkLoop::run() {
    loopThread_.store(std::this_thread::get_id());
    spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::vector<epoll_event> events(256);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) break;
        }
        int timeout = -1;
        if (workWaiting()) {
            timeout = 0;
        } else if (timersNeeded_ || draining_) {
            timeout = kDeadlineCheckMs;
        }
        const int hostEvents = hostEventsTimeout();
        if (hostEvents >= 0 && (timeout < 0 || hostEvents < timeout)) timeout = hostEvents;
        const int sessionTimers = sessionTimeout();
        if (sessionTimers >= 0 && (timeout < 0 || sessionTimers < timeout)) timeout = sessionTimers;
        const int count = epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), timeout);
        for (int i = 0; i < count; ++i) {
            const std::uint64_t data = events[static_cast<std::size_t>(i)].data.u64;
            const std::uint32_t mask = events[static_cast<std::size_t>(i)].events;
            if (data == kWakeData) {
                std::uint64_t wakes = 0;
                const ssize_t ignored = ::read(wakeFd_, &wakes, sizeof wakes);
                (void)ignored;
            } else if ((data & kListenerTag) != 0) {
                const auto found = listeners_.find(data);
                if (found != listeners_.end()) acceptFrom(*found->second);
            } else if (ApiConnection* connection = this->connection(data)) {
                onConnectionEvent(*connection, mask);
            }
        }
        runTasks();
        runSessionTimers();
        serveTurn();
        checkDeadlines();
        dropClosed();
    }
    closeListeners();
    connections_.clear();
    refusedHeld_ = 0;
    ready_.clear();
    sessionReady_.clear();
    held_.clear();
    if (spareFd_ >= 0) ::close(spareFd_);
    spareFd_ = -1;
    loopThread_.store(std::thread::id());
}

}  // namespace QorSocketApi
