/*
 * pg_socket_win.cpp - WaitSocket (pg_socket.h) with Winsock's select, as
 * libpq itself waits on Windows: a connection that fails while it is being
 * made shows in the exception set, never as writable, so both are watched.
 */
#include <winsock2.h>

#include "postgres/pg_socket.h"

namespace nn::pg
{

int WaitSocket(int socket, bool forWrite, int millis)
{
    SOCKET s = static_cast<SOCKET>(socket);
    fd_set wanted, failed;
    FD_ZERO(&wanted);
    FD_ZERO(&failed);
    FD_SET(s, &wanted);
    FD_SET(s, &failed);
    struct timeval limit = {millis / 1000, (millis % 1000) * 1000};
    int ready = select(0, forWrite ? nullptr : &wanted, forWrite ? &wanted : nullptr, &failed,
                       millis < 0 ? nullptr : &limit);
    return ready > 0 ? 1 : ready == 0 ? 0 : -1;
}

void CutSocket(int socket)
{
    shutdown(static_cast<SOCKET>(socket), SD_BOTH);
}

} // namespace nn::pg
