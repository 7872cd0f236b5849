/* The floor for a host that evaluates on its own thread: the least a request
 * can cost when a network thread owns the sockets and another thread, asleep
 * until it is handed work, answers it.
 *
 * The network thread waits in epoll over non-blocking sockets, reads, cuts
 * the input into requests at each "</command>" and queues them to the
 * answering thread, which sleeps on a condition variable (as a Tcl thread
 * sleeps in its notifier until Tcl_ThreadAlert wakes it), builds the reply a
 * host would send and writes it with send(). No Tcl, no parsing beyond the
 * framing: every cost left is the hand-over and the system calls.
 *
 * Replies, byte for byte those of ulvo-host:
 *   <command type='handshake'>TEXT</command>
 *       <result type='res' command='TEXT'><element>Success!</element></result>
 *   <command ...>TEXT</command>
 *       <result type='res' command='TEXT'>\r\n</result>\r\n
 * TEXT goes back as it came (the benchmark's commands need no escaping).
 *
 *   floor_server      prints "listening on 127.0.0.1:PORT"
 */
#define _GNU_SOURCE /* memmem, accept4 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback_server.h"

#define REQUEST_END "</command>"
#define HANDSHAKE_START "<command type='handshake'>"
/* A client whose request grows beyond this without an end is closed. */
#define MAX_REQUEST (16u << 20)
/* How long the answering thread waits for a client to take a reply. */
#define SEND_TIMEOUT_MS 10000

/* One unit of work, made by the network thread and from then on owned by
 * the answering thread, which frees it. A close item (text_length 0 and
 * close_after set) tells it that the network thread has let go of fd: every
 * earlier request of fd has been queued before it, so fd is closed only once
 * they are answered, and its number cannot be reused meanwhile. */
struct item {
    struct item *next;
    int fd;
    int close_after;
    size_t text_length;
    char text[];
};

/* The hand-over queue, FIFO; guarded by queue_lock. */
static pthread_mutex_t queue_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t queue_ready = PTHREAD_COND_INITIALIZER;
static struct item *queue_head;
static struct item *queue_tail;

/* A connection's input not yet cut into requests; owned by the network thread. */
struct connection {
    int fd;
    char *data;
    size_t used;
    size_t capacity;
};

static void enqueue(struct item *item) {
    item->next = NULL;
    pthread_mutex_lock(&queue_lock);
    if (queue_tail != NULL) queue_tail->next = item;
    else queue_head = item;
    queue_tail = item;
    pthread_mutex_unlock(&queue_lock);
    /* After the unlock, so that the woken thread does not sleep again at once on the lock. */
    pthread_cond_signal(&queue_ready);
}

static struct item *new_item(int fd, const char *text, size_t length, int close_after) {
    struct item *item = malloc(sizeof *item + length);
    if (item == NULL) return NULL;
    item->fd = fd;
    item->close_after = close_after;
    item->text_length = length;
    if (length > 0) memcpy(item->text, text, length);
    return item;
}

/* ---- the answering thread ---- */

static int send_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd waiting = {fd, POLLOUT, 0};
            if (poll(&waiting, 1, SEND_TIMEOUT_MS) > 0) continue;
        }
        return -1;
    }
    return 0;
}

/* Appends length bytes to the reply being built; 0 when it does not fit. */
static int append(char *reply, size_t capacity, size_t *used, const char *text, size_t length) {
    if (*used + length > capacity) return 0;
    memcpy(reply + *used, text, length);
    *used += length;
    return 1;
}

static void answer(const struct item *item, char *reply, size_t capacity) {
    static const char open_result[] = "<result type='res' command='";
    static const char handshake_end[] = "'><element>Success!</element></result>";
    static const char command_end[] = "'>\r\n</result>\r\n";
    const char *request = item->text;
    size_t length = item->text_length - (sizeof REQUEST_END - 1);
    const char *start = memchr(request, '>', length);
    if (start == NULL) return;
    ++start;
    const int is_handshake = strncmp(request, HANDSHAKE_START, sizeof HANDSHAKE_START - 1) == 0;
    const char *end_text = is_handshake ? handshake_end : command_end;
    const size_t end_length = is_handshake ? sizeof handshake_end - 1 : sizeof command_end - 1;
    size_t used = 0;
    if (!append(reply, capacity, &used, open_result, sizeof open_result - 1) ||
        !append(reply, capacity, &used, start, (size_t)(request + length - start)) ||
        !append(reply, capacity, &used, end_text, end_length)) {
        return;
    }
    /* A client that takes no reply is cut off; the network thread then sees
     * the end of its input and lets the connection go. */
    if (send_all(item->fd, reply, used) != 0) shutdown(item->fd, SHUT_RDWR);
}

static void *answering_thread(void *unused) {
    (void)unused;
    const size_t capacity = MAX_REQUEST + 256;
    char *reply = malloc(capacity);
    if (reply == NULL) abort();
    for (;;) {
        pthread_mutex_lock(&queue_lock);
        while (queue_head == NULL) pthread_cond_wait(&queue_ready, &queue_lock);
        struct item *batch = queue_head;
        queue_head = queue_tail = NULL;
        pthread_mutex_unlock(&queue_lock);
        while (batch != NULL) {
            struct item *next = batch->next;
            if (batch->close_after) close(batch->fd);
            else answer(batch, reply, capacity);
            free(batch);
            batch = next;
        }
    }
    return NULL;
}

/* ---- the network thread ---- */

static void let_go(int epoll_fd, struct connection *connection) {
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, connection->fd, NULL);
    struct item *closing = new_item(connection->fd, NULL, 0, 1);
    if (closing != NULL) enqueue(closing);
    else close(connection->fd); /* out of memory: nothing of it can be queued either */
    free(connection->data);
    free(connection);
}

/* Queues every complete request in the connection's input; 0 on a fault. */
static int cut_requests(struct connection *connection) {
    size_t start = 0;
    for (;;) {
        const char *from = connection->data + start;
        const char *end = memmem(from, connection->used - start, REQUEST_END, sizeof REQUEST_END - 1);
        if (end == NULL) break;
        const size_t length = (size_t)(end - from) + sizeof REQUEST_END - 1;
        struct item *request = new_item(connection->fd, from, length, 0);
        if (request == NULL) return 0;
        enqueue(request);
        start += length;
    }
    memmove(connection->data, connection->data + start, connection->used - start);
    connection->used -= start;
    return 1;
}

/* Reads once what the connection has (epoll reports it again while more is
 * waiting, so a request costs one recv); 0 when it is to be let go. */
static int read_input(struct connection *connection) {
    if (connection->used == connection->capacity) {
        if (connection->capacity >= MAX_REQUEST) return 0;
        size_t capacity = connection->capacity * 2;
        char *data = realloc(connection->data, capacity);
        if (data == NULL) return 0;
        connection->data = data;
        connection->capacity = capacity;
    }
    ssize_t n = recv(connection->fd, connection->data + connection->used, connection->capacity - connection->used, 0);
    if (n > 0) {
        connection->used += (size_t)n;
        return cut_requests(connection);
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return 1;
    return 0; /* the end of the input, or an error */
}

static void accept_clients(int epoll_fd, int server) {
    for (;;) {
        int fd = accept4(server, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return; /* EAGAIN, or out of descriptors until some close */
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        struct connection *connection = calloc(1, sizeof *connection);
        if (connection != NULL) connection->data = malloc(4096);
        if (connection == NULL || connection->data == NULL) {
            free(connection);
            close(fd);
            continue;
        }
        connection->fd = fd;
        connection->capacity = 4096;
        struct epoll_event event = {.events = EPOLLIN, .data.ptr = connection};
        if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
            free(connection->data);
            free(connection);
            close(fd);
        }
    }
}

int main(void) {
    signal(SIGPIPE, SIG_IGN);
    int port = 0;
    int server = listen_on_loopback(SOCK_NONBLOCK | SOCK_CLOEXEC, &port);
    if (server < 0) {
        perror("floor_server");
        return 1;
    }

    int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event listening = {.events = EPOLLIN, .data.ptr = NULL};
    if (epoll_fd < 0 || epoll_ctl(epoll_fd, EPOLL_CTL_ADD, server, &listening) != 0) {
        perror("floor_server: epoll");
        return 1;
    }
    pthread_t answering;
    if (pthread_create(&answering, NULL, answering_thread, NULL) != 0) {
        fprintf(stderr, "floor_server: cannot start the answering thread\n");
        return 1;
    }
    printf("listening on 127.0.0.1:%d\n", port);
    fflush(stdout);

    for (;;) {
        struct epoll_event events[64];
        int ready = epoll_wait(epoll_fd, events, 64, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            perror("floor_server: epoll_wait");
            return 1;
        }
        for (int i = 0; i < ready; ++i) {
            struct connection *connection = events[i].data.ptr;
            if (connection == NULL) accept_clients(epoll_fd, server);
            else if (!read_input(connection)) let_go(epoll_fd, connection);
        }
    }
}
