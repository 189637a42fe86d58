/*
 * pg_socket_posix.cpp - WaitSocket (pg_socket.h) with poll, CutSocket with
 * shutdown.
 */
#include <poll.h>
#include <sys/socket.h>

#include "postgres/pg_socket.h"

namespace nn::pg
{

int WaitSocket(int socket, bool forWrite, int millis)
{
    struct pollfd fd = {socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    int ready = poll(&fd, 1, millis);
    return ready > 0 ? 1 : ready;
}

void CutSocket(int socket)
{
    shutdown(socket, SHUT_RDWR);
}

} // namespace nn::pg
