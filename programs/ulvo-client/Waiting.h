// What ulvo-client shows and hears while it waits for a result: a spinner
// with the elapsed time on a terminal (a progress bar when the host reports
// progress), and Ctrl-C, which it turns into a request to kill or cancel the
// command.
#pragma once

#include <chrono>
#include <string>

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

// "| running 1.2 s" on stderr, redrawn in place, or a progress bar
// "[#####               ]  25% TEXT"; shows nothing when stderr is no
// terminal, nor before delay has passed (so that a quick script shows nothing).
class Spinner {
public:
    explicit Spinner(std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    ~Spinner() { clear(); }
    Spinner(const Spinner&) = delete;
    Spinner& operator=(const Spinner&) = delete;

    void update();
    // fraction from 0 to 1.
    void update(double fraction, const std::string& text);
    // Removes what is shown, as before other output.
    void clear();

private:
    bool due() const;

    bool enabled_;
    std::chrono::milliseconds delay_;
    bool shown_ = false;
    unsigned frame_ = 0;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace ulvo_cli
