/*
 * silent_server.h - a TCP port on the loopback that takes connections and
 * never answers: what a server that hangs looks like to a client, for tests
 * of connect timeouts.  POSIX only.
 */
#ifndef SSODIR_TESTS_SILENT_SERVER_H
#define SSODIR_TESTS_SILENT_SERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

/* Opens a listening socket on 127.0.0.1 at a free port and stores that port
 * in *port.  Returns the socket, which the caller closes, or -1.  Example:
 * int fd = ListenSilently(&port); ... "postgresql://u@127.0.0.1:" + port ... */
inline int ListenSilently(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

#endif
