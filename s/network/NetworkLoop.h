// The network layer (s/network): everything that runs on the module's network
// thread. It owns the sockets (this loop, Connections.h), who may connect
// (AccessControl.h and below), packet framing (PacketFraming.h), the
// handshake (RequestHandler.h) and the protocol's state of evaluations
// (CommandExecution.h), which it hands to the interpreter layer.
//
// NetworkLoop: the module's network thread.
//
// Started by the first open of a server, it owns the listening sockets and
// every client socket (non-blocking, watched with epoll), reads and frames
// requests, runs the protocol (handshake, Query, Kill, refusals) and writes
// replies. Evaluations go to the interpreter's own thread as Tcl events; their
// ends come back as tasks. Connections take turns: when several have complete
// requests, each gets one handled before any gets a second.
//
// Thread safety: post(), running(), stop(), finishReplies() may be called
// from any thread; everything else from the network thread only (tasks run
// there).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "network/Connections.h"
#include "interpreter/InterpreterLink.h"

namespace QorSocketApi {

class NetworkLoop final : public ConnectionDirectory {
public:
    using Task = std::function<void()>;

    NetworkLoop() = default;
    ~NetworkLoop();
    NetworkLoop(const NetworkLoop&) = delete;
    NetworkLoop& operator=(const NetworkLoop&) = delete;

    // Starts the thread unless it runs. False (with reason) when it cannot.
    bool start(std::string* reason);
    // Stops the thread and joins it; every connection is closed. Not from a task.
    void stop();
    bool running();
    // True on the network thread.
    bool onLoopThread() const;
    bool onNetworkThread() const override { return onLoopThread(); }
    // Runs task on the network thread. False when the thread does not run.
    bool post(Task task) override;
    // Runs task on the network thread and waits for it. False when the thread
    // does not run. Not from a task.
    bool call(const Task& task);
    // Stops serving requests and closing waits, then waits up to timeoutMs for
    // every reply under way to reach its client. True when all have.
    bool finishReplies(int timeoutMs);

    // ---- network thread ----
    // Watches a listening socket; connections accepted on it evaluate in link.
    // False, with the socket closed and reason set, when epoll cannot watch it.
    bool addListener(int fd, std::shared_ptr<InterpreterLink> link, std::string* reason);
    // Closes every listening socket.
    void closeListeners();
    // Ends every connection that evaluates in link (its interpreter has gone).
    void closeConnectionsOf(const InterpreterLink* link);
    // Counts a connection closed this turn, whose record goes at the turn's end.
    void noteClosed() { ++closedCount_; }
    // The connection directory (see Connections.h).
    ApiConnection* connection(ConnectionId id) override;
    // Looks at the connection again after its state changed (a reply was
    // queued, the evaluation it waited for ended): schedules it and updates
    // what epoll watches.
    void refresh(ApiConnection& connection) override;
    void hold(ApiConnection& connection) override;
    // A closing connection's session lets go of its jobs; its record goes at
    // the turn's end.
    void closing(ApiConnection& connection) override;
    void endSessionJob(EvaluationOutcome& outcome) override;
    // Connections served now (refused ones not counted), and how many of
    // them are in a session.
    void countConnections(std::size_t* served, std::size_t* sessions) const override;
    // When the thread last started.
    Clock::time_point startedAt() const override { return startedAt_; }

private:
    struct Listener {
        int fd;
        std::shared_ptr<InterpreterLink> link;
    };

    void run();
    void runTasks();
    void acceptFrom(const Listener& listener);
    // Serves a client the access check let in, within the connection cap.
    void admit(int fd, const std::string& host, int port, const std::shared_ptr<InterpreterLink>& link);
    // Answers a client that may not connect with the refusal and closes it,
    // at once or, while the refused budget has room, once it has read it.
    void refuse(int fd, const std::string& host, int port, const std::shared_ptr<InterpreterLink>& link);
    // Has epoll watch a connection just accepted for its input; when it
    // cannot, closes the connection and returns false.
    bool watchNew(ApiConnection& connection);
    void onConnectionEvent(ApiConnection& connection, std::uint32_t events);
    // One turn: each connection with a request waiting gets one handled.
    void serveTurn();
    void serveConnections();
    void serveSessions();
    void serveOne(ApiConnection& connection);
    bool workWaiting() const;
    // True when the first held request no longer waits for the evaluations
    // under way (or its connection has gone).
    bool heldRequestMayGo() const;
    void checkDeadlines();
    void dropClosed();
    void watch(ApiConnection& connection);
    // While a non-blocking command runs: marks the host's events due every
    // serveEventsMs and returns the milliseconds until the next time (-1:
    // none is due).
    int hostEventsTimeout();

    // Guards tasks_, running_, stopping_ and repliesFlushed_.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Task> tasks_;
    bool running_ = false;
    bool stopping_ = false;
    bool repliesFlushed_ = false;  // every reply has gone since finishReplies() stopped the serving
    std::thread thread_;
    std::atomic<std::thread::id> loopThread_{};  // the network thread while it runs
    int epollFd_ = -1;
    int wakeFd_ = -1;

    // ---- network thread only ----
    std::unordered_map<std::uint64_t, std::unique_ptr<Listener>> listeners_;
    std::uint64_t nextListener_ = 1;
    std::unordered_map<ConnectionId, std::unique_ptr<ApiConnection>> connections_;
    std::size_t refusedHeld_ = 0;  // records of connections_ that are refused clients (not counted by the cap)
    std::deque<ConnectionId> ready_;  // connections with a request waiting, in arrival order
    std::deque<ConnectionId> sessionReady_;  // the same for connections in a session
    std::deque<ConnectionId> held_;   // connections whose request waits for the evaluations under way
    ConnectionId nextId_ = 1;
    // Finishing replies: no request is served any more. Set on the network
    // thread; reset by start() before the thread runs.
    bool draining_ = false;
    bool timersNeeded_ = false;  // a connection drains or has output pending: deadlines apply
    Clock::time_point nextDeadlineCheck_;
    int spareFd_ = -1;  // kept to turn a client away when descriptors run out
    Clock::time_point nextHostEvents_;  // when the host's events are next due (zero: none runs)
    std::size_t closedCount_ = 0;  // connections closed and not yet dropped
    Clock::time_point startedAt_;  // written by start() before the thread runs
};

// The module's one network loop.
NetworkLoop& networkLoop();

}  // namespace QorSocketApi
