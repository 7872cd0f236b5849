/* The listening socket of the benchmark's C servers: loopback only, on a
 * port the system chooses. */
#ifndef BENCH_LOOPBACK_SERVER_H
#define BENCH_LOOPBACK_SERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* A listening socket on 127.0.0.1 with the extra socket() type flags; its
 * port in *port. -1 on failure, with errno set. */
static inline int listen_on_loopback(int type_flags, int *port) {
    int server = socket(AF_INET, SOCK_STREAM | type_flags, 0);
    if (server < 0) return -1;
    int on = 1;
    setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(server, (struct sockaddr *)&address, sizeof address) != 0 || listen(server, 512) != 0 ||
        getsockname(server, (struct sockaddr *)&address, &length) != 0) {
        close(server);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return server;
}

#endif
