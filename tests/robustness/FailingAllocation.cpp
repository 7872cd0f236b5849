// A preloaded operator new that fails on demand, so that a test can show
// what the host does when memory runs out in the middle of an evaluation.
// While the environment variable ULVO_FAIL_NEW_FROM holds a size, every
// allocation of at least that many bytes made on the process's main thread
// (ulvo-host's interpreter thread) throws std::bad_alloc; a remote script
// turns it on and off with `set ::env(ULVO_FAIL_NEW_FROM) N` and `unset`.
// The other threads, the network thread among them, allocate as usual.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

void* operator new(std::size_t size) {
    if (size >= 4096 && syscall(SYS_gettid) == getpid()) {
        if (const char* from = std::getenv("ULVO_FAIL_NEW_FROM")) {
            if (size >= std::strtoull(from, nullptr, 10)) throw std::bad_alloc();
        }
    }
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}
