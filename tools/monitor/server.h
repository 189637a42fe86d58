/*
 * server.h - what quorix-monitor does on its platform to serve the
 * channel: the stop requests, its pid, and the channel's objects made,
 * withdrawn and removed.  One file per platform: server_posix.cpp,
 * server_win.cpp; monitor.cpp serves the requests over them.
 */
#ifndef SSODIR_MONITOR_SERVER_H
#define SSODIR_MONITOR_SERVER_H

#include <signal.h>

/* Not 0 once the monitor was asked to stop (SIGINT or SIGTERM; Ctrl+C or
 * Ctrl+Break on Windows), from CatchStopRequests on. */
extern volatile sig_atomic_t stopRequested;
void CatchStopRequests(void);

long CurrentPid(void);

/* The help text's lines on what is served and until when. */
extern const char servedObjectsText[];

/* Takes the serving lock and makes the channel's objects; 0 after a message
 * when the channel cannot be served. */
int OpenChannel(void);

/* After a stop: no new client finds the channel. */
void WithdrawChannel(void);

/* Removes what OpenChannel made and gives the serving lock up. */
void CloseChannel(void);

#endif
