/*
 * channel_win.h - the Windows objects of the monitor channel as a monitor
 * makes them: a mutex, two manual-reset events and a file mapping, named
 * as os_named.h says.  quorix-monitor makes its channel with these calls,
 * and so does the tests' peer (tests/monitor) (channel_win.cpp).
 *
 * Each call creates the object, or opens the one of that name that is
 * there (GetLastError() then says ERROR_ALREADY_EXISTS, as Windows leaves
 * it); a call that fails says so on standard error and returns null.
 * Windows removes an object with its last handle.
 */
#ifndef SSODIR_MONITOR_CHANNEL_WIN_H
#define SSODIR_MONITOR_CHANNEL_WIN_H

#include <stddef.h>
#include <windows.h>

/* The file mapping that holds the serving monitor's pid: its existence
 * marks the serving monitor. */
#define CHANNEL_LOCK_NAME "QuorixMonitorLock"

/* The mutex MONITOR_MUTEX_NAME, not owned. */
HANDLE ChannelCreateMutex(void);

/* The manual-reset event `name`, not set. */
HANDLE ChannelCreateEvent(const char *name);

/* The block MONITOR_BLOCK_NAME, a file mapping of `size` bytes. */
HANDLE ChannelCreateBlock(size_t size);

/* The mapping CHANNEL_LOCK_NAME with the process's pid in it; null when
 * another monitor's is there or it cannot be made (after a message). */
HANDLE ChannelTakeServingLock(void);

#endif
