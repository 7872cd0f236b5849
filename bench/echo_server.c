/* The floor: a plain C server on loopback, one thread per client.
 *
 * Each line received is written back as it is, except a line "N COUNT",
 * which is answered with COUNT bytes: the same bytes a reply of that size
 * moves from a server to its client.
 *
 *   echo_server      prints "listening on 127.0.0.1:PORT"
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback_server.h"

#define MAX_BULK (16u << 20)

static char *bulk;

static int write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0) return -1;
        data += n;
        size -= (size_t)n;
    }
    return 0;
}

static void *serve(void *arg) {
    int fd = (int)(long)arg;
    char buffer[65536];
    size_t used = 0;
    for (;;) {
        ssize_t n = read(fd, buffer + used, sizeof buffer - used);
        if (n <= 0) break;
        used += (size_t)n;
        size_t start = 0;
        for (;;) {
            char *newline = memchr(buffer + start, '\n', used - start);
            if (newline == NULL) break;
            size_t length = (size_t)(newline - (buffer + start)) + 1;
            if (length > 2 && buffer[start] == 'N' && buffer[start + 1] == ' ') {
                unsigned long count = strtoul(buffer + start + 2, NULL, 10);
                if (count > MAX_BULK) count = MAX_BULK;
                if (write_all(fd, bulk, count) != 0) goto done;
            } else if (write_all(fd, buffer + start, length) != 0) {
                goto done;
            }
            start += length;
        }
        memmove(buffer, buffer + start, used - start);
        used -= start;
        if (used == sizeof buffer) used = 0; /* a line longer than the buffer: drop it */
    }
done:
    close(fd);
    return NULL;
}

int main(void) {
    signal(SIGPIPE, SIG_IGN);
    bulk = malloc(MAX_BULK);
    if (bulk == NULL) return 1;
    memset(bulk, 'x', MAX_BULK);

    int port = 0;
    int server = listen_on_loopback(0, &port);
    if (server < 0) {
        perror("echo_server");
        return 1;
    }
    printf("listening on 127.0.0.1:%d\n", port);
    fflush(stdout);

    int on = 1;
    for (;;) {
        int client = accept(server, NULL, NULL);
        if (client < 0) { usleep(1000); continue; }
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        pthread_t thread;
        if (pthread_create(&thread, NULL, serve, (void *)(long)client) != 0) {
            close(client);
            continue;
        }
        pthread_detach(thread);
    }
}
