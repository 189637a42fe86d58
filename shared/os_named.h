/*
 * os_named.h - the named objects that carry the monitor channel: a shared
 * block, a mutex and two manual-reset events, opened by name.
 *
 * The monitor channel client calls only these routines, never the platform
 * itself, so that one layer per platform can stand behind it: os_named_win.cpp
 * (OpenFileMappingA, MapViewOfFile, OpenMutexA, ...) on Windows, os_named_posix.cpp
 * elsewhere, whose representation of the objects os_posix.h describes.  Each
 * routine has the meaning of the Windows operation named beside it.  No
 * routine here creates an object: that is the monitor's part, and the client
 * only opens what a monitor has made.
 *
 * Names are given without decoration ("QUORIXMEMORY"); each layer turns them
 * into its platform's form.  Every handle is opened so that child processes
 * do not inherit it.
 *
 * Both layers give the client the same guarantees:
 *   - it reaches only objects of its own user that no other user can open;
 *     any other object counts as missing;
 *   - a monitor that ended, however it ended, leaves nothing that a later
 *     client finds (on Windows once no client holds a handle any more); on
 *     POSIX a client that waits for an event also stops waiting then (the
 *     wait fails).
 */
#ifndef SSODIR_OS_NAMED_H
#define SSODIR_OS_NAMED_H

#include <stddef.h>
#include <stdint.h>

/* One open named object; null when none is held.  The layer defines it. */
typedef struct OsObject *OsHandle;

/* A time limit of OsWaitEvent: wait as long as it takes (INFINITE). */
#define OS_WAIT_FOREVER (-1)

/* Results of the waits. */
#define OS_WAIT_OWNED 0     /* the mutex is ours, or the event is set */
#define OS_WAIT_ABANDONED 1 /* the mutex is ours; its owner ended holding it */
#define OS_WAIT_TIMEOUT 2   /* the event was not set within the limit */
#define OS_WAIT_FAILED (-1) /* the wait could not be made: nothing is owned */

/* OpenFileMappingA with read-write mapping access: the shared block `name`. */
OsHandle OsOpenBlock(const char *name);

/* MapViewOfFile of the whole block, readable and writable; null when it
 * cannot be mapped or is smaller than `minimumSize` bytes. */
void *OsMapBlock(OsHandle block, size_t minimumSize);

/* UnmapViewOfFile of a view that OsMapBlock gave for `block`, while the
 * handle is still open.  Each view is unmapped whole, whatever size the
 * block had when another view of it was mapped. */
void OsUnmapBlock(OsHandle block, void *view);

/* OpenMutexA with full access: the mutex `name`. */
OsHandle OsOpenMutex(const char *name);

/* WaitForSingleObject(INFINITE) on a mutex: OS_WAIT_OWNED,
 * OS_WAIT_ABANDONED or OS_WAIT_FAILED. */
int32_t OsWaitMutex(OsHandle mutex);

/* ReleaseMutex. */
void OsReleaseMutex(OsHandle mutex);

/* OpenEventA with full access: the manual-reset event `name`. */
OsHandle OsOpenEvent(const char *name);

/* SetEvent: the event stays set until it is reset. */
void OsSetEvent(OsHandle event);

/* ResetEvent. */
void OsResetEvent(OsHandle event);

/* WaitForSingleObject on an event, for at most `milliseconds` or
 * OS_WAIT_FOREVER: OS_WAIT_OWNED, OS_WAIT_TIMEOUT or OS_WAIT_FAILED. */
int32_t OsWaitEvent(OsHandle event, int32_t milliseconds);

/* CloseHandle: gives back any handle above.  Null is ignored. */
void OsCloseHandle(OsHandle handle);

#endif
