// What ulvo-client shows and hears while it polls for a non-blocking
// command's result: a spinner with the elapsed time on a terminal, and
// Ctrl-C, which it turns into a request to kill the command.
#pragma once

#include <chrono>

namespace ulvo_cli {

// Catches SIGINT while it lives (the previous action comes back afterwards).
// Only one may live at a time.
class InterruptWatch {
public:
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // Sleeps for pause; returns true at once when SIGINT arrives (or has arrived).
    bool sleepUnlessInterrupted(std::chrono::milliseconds pause);

private:
    int pipe_[2] = {-1, -1};
    bool installed_ = false;
};

// "| running 1.2 s" on stderr, redrawn in place; shows nothing when stderr is no terminal.
class Spinner {
public:
    Spinner();
    ~Spinner() { clear(); }
    Spinner(const Spinner&) = delete;
    Spinner& operator=(const Spinner&) = delete;

    void update();
    void clear();

private:
    bool enabled_;
    bool shown_ = false;
    unsigned frame_ = 0;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace ulvo_cli
