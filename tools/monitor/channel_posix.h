/*
 * channel_posix.h - the POSIX objects of the monitor channel as a monitor
 * makes them, laid out as os_posix.h says: quorix-monitor makes its
 * channel with these calls, and so does the tests' peer (tests/monitor),
 * so that both make the one channel the clients open (channel_posix.cpp).
 *
 * Each object is a shared-memory object /NAME, made anew (O_EXCL) with mode
 * 0600; a call that fails says so on standard error, with the system's
 * reason, and returns null or -1.
 */
#ifndef SSODIR_MONITOR_CHANNEL_POSIX_H
#define SSODIR_MONITOR_CHANNEL_POSIX_H

#include <pthread.h>
#include <stddef.h>

#include "monitor.h"
#include "os_posix.h"

/* The mutex object `name`: a robust, process-shared mutex, mapped; the
 * caller unmaps it (sizeof(pthread_mutex_t) bytes). */
pthread_mutex_t *ChannelCreateMutex(const char *name);

/* The event object `name`: its record with a robust mutex, not signaled,
 * mapped (sizeof(OsEventRecord) bytes). */
OsEventRecord *ChannelCreateEvent(const char *name);

/* The block object `name` of `size` bytes, all zeros (an empty text,
 * command 0), mapped (`size` bytes). */
MonitorBlock *ChannelCreateBlock(const char *name, size_t size);

/* Removes the object `name`, if it is there. */
void ChannelRemoveObject(const char *name);

/* Removes the four objects, the block first: a client that still finds it
 * must find the rest. */
void ChannelRemoveObjects(void);

/* Takes the serving lock (OS_SERVING_LOCK_NAME, made when it is not
 * there), as the monitor that serves the channel holds it, and writes the
 * process's pid into it; the descriptor that holds it (closing it gives
 * the lock up), or -1 when another process holds it or it cannot be had. */
int ChannelTakeServingLock(void);

#endif
