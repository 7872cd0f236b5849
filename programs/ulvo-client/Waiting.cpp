#include "Waiting.h"

#include "TerminalText.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace ulvo_cli {
namespace {

// The write end of the live InterruptWatch's pipe, for the signal handler.
volatile sig_atomic_t interruptPipe = -1;
struct sigaction previousAction;

// Restores errno because the signal may land between a failed call and the code that reads its
// errno.
void onInterrupt(int) {
    const int saved = errno;
    const int fd = interruptPipe;
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

InterruptWatch::InterruptWatch() {
    // Non-blocking, so a full pipe cannot hang the handler. On failure SIGINT keeps its previous
    // action.
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    interruptPipe = pipe_[1];
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    installed_ = ::sigaction(SIGINT, &action, &previousAction) == 0;
}

InterruptWatch::~InterruptWatch() {
    if (installed_) ::sigaction(SIGINT, &previousAction, nullptr);
    // Cleared before the close, so that the handler cannot write to a closed or reused descriptor.
    interruptPipe = -1;
    for (const int fd : pipe_) {
        if (fd >= 0) ::close(fd);
    }
}

bool InterruptWatch::sleepUnlessInterrupted(std::chrono::milliseconds pause) {
    if (pipe_[0] < 0) {
        ::usleep(static_cast<useconds_t>(pause.count() * 1000));
        return false;
    }
    // The byte is never read, so later calls, from several threads too, still see the interrupt.
    pollfd waiting{pipe_[0], POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(pause.count()));
    return ready > 0;
}

Spinner::Spinner(std::chrono::milliseconds delay)
    : enabled_(::isatty(STDERR_FILENO) == 1), delay_(delay), start_(std::chrono::steady_clock::now()) {}

bool Spinner::due() const { return enabled_ && std::chrono::steady_clock::now() - start_ >= delay_; }

void Spinner::update() {
    if (!due()) return;
    static const char kFrames[] = "|/-\\";
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
    // Tenths are cut, not rounded: 1290 ms shows as 1.2 s.
    std::fprintf(stderr, "\r%c running %lld.%lld s", kFrames[frame_++ % 4], static_cast<long long>(elapsed / 1000),
                 static_cast<long long>(elapsed % 1000 / 100));
    std::fflush(stderr);
    shown_ = true;
}

void Spinner::update(double fraction, const std::string& text) {
    if (!due()) return;
    constexpr int kWidth = 20;
    const double bounded = fraction < 0 ? 0 : fraction > 1 ? 1 : fraction;
    const int filled = static_cast<int>(bounded * kWidth);
    // One line only, short enough for a narrow terminal, and no control
    // characters of the host's (line ends included) reach the terminal.
    const std::string label = visibleText(text.substr(0, 40), false);
    std::fprintf(stderr, "\r\033[K[%s%s] %3d%% %s", std::string(static_cast<std::size_t>(filled), '#').c_str(),
                 std::string(static_cast<std::size_t>(kWidth - filled), ' ').c_str(),
                 static_cast<int>(bounded * 100), label.c_str());
    std::fflush(stderr);
    shown_ = true;
}

void Spinner::clear() {
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
}

}  // namespace ulvo_cli
