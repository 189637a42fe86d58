/*
 * pg_socket.h - the one wait on a connection's socket that the PostgreSQL
 * backend does itself (libpq does the others), for a connection being made
 * without blocking and for an idle one the server may have closed.  One file
 * per platform stands behind it: pg_socket_posix.cpp, pg_socket_win.cpp.
 */
#ifndef NNOTES_PG_SOCKET_H
#define NNOTES_PG_SOCKET_H

namespace nn::pg
{

/* Waits up to `millis` milliseconds (-1: for ever) until `socket` (as
 * PQsocket gives it) can be read, or written when `forWrite`, or has
 * failed: 1 then, 0 when the time ran out, -1 when the wait itself failed
 * (errno EINTR when a signal cut it short: the caller waits again). */
int WaitSocket(int socket, bool forWrite, int millis);

} // namespace nn::pg

#endif
