/* A preloaded stand-in for epoll_ctl that fails on demand, so that a test
 * can show what the host does when the kernel refuses to watch a socket
 * (out of memory, or the user's epoll watch limit reached). While the file
 * named by ULVO_FAIL_EPOLL_FLAG exists, every EPOLL_CTL_ADD fails with
 * ENOSPC; otherwise the call goes to the C library's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <unistd.h>

typedef int (*epoll_ctl_fn)(int, int, int, struct epoll_event*);

int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) {
    static epoll_ctl_fn real = NULL;
    if (real == NULL) real = (epoll_ctl_fn)dlsym(RTLD_NEXT, "epoll_ctl");
    const char* flag = getenv("ULVO_FAIL_EPOLL_FLAG");
    if (op == EPOLL_CTL_ADD && flag != NULL && access(flag, F_OK) == 0) {
        errno = ENOSPC;
        return -1;
    }
    return real(epfd, op, fd, event);
}
