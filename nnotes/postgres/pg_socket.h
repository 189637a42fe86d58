/*
 * pg_socket.h - the waits on a connection's socket that the PostgreSQL
 * backend does itself, for a connection being made without blocking, for an
 * idle one the server may have closed and for a result (with a bound), and
 * the cut of a connection whose server stopped answering.  One file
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

/* Shuts `socket` down both ways, so that libpq's next read finds it closed:
 * how a wait on a server that stopped answering is given up. */
void CutSocket(int socket);

} // namespace nn::pg

#endif
