#include "Waiting.h"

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
    pollfd waiting{pipe_[0], POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(pause.count()));
    return ready > 0;
}

Spinner::Spinner() : enabled_(::isatty(STDERR_FILENO) == 1), start_(std::chrono::steady_clock::now()) {}

void Spinner::update() {
    if (!enabled_) return;
    static const char kFrames[] = "|/-\\";
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
    std::fprintf(stderr, "\r%c running %lld.%lld s", kFrames[frame_++ % 4], static_cast<long long>(elapsed / 1000),
                 static_cast<long long>(elapsed % 1000 / 100));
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
