/*
 * os_named.h - the named objects that carry the monitor channel: a shared
 * block, a mutex and two manual-reset events, opened by name.
 *
 * The monitor channel client calls only these routines, never the platform
 * itself, so that one layer per platform can stand behind it: os_posix.cpp
 * now, a Win32 layer (OpenFileMappingA, MapViewOfFile, OpenMutexA, ...) with
 * the Windows build.  Each routine has the meaning of the Windows operation
 * named beside it.  No routine here creates an object: that is the monitor's
 * part, and the client only opens what a monitor has made.
 *
 * Names are given without decoration ("QUORIXMEMORY"); each layer turns them
 * into its platform's form.  Every handle is opened so that child processes
 * do not inherit it.
 *
 * The POSIX representation, which a monitor written by anyone has to create
 * for our client to use it (names are POSIX shared-memory objects, which on
 * Linux appear under /dev/shm):
 *
 *   Shared block  "/QUORIXMEMORY": the name with a leading slash.  Opened
 *                 O_RDWR without O_CREAT, and mapped whole (its size from
 *                 fstat), MAP_SHARED, PROT_READ | PROT_WRITE.  An object
 *                 smaller than the caller's minimum (2052 bytes for the
 *                 channel) counts as one that cannot be mapped.
 *
 *   Mutex         "/QuorixMutexName_SOLO": holds at offset 0 a
 *                 pthread_mutex_t that the monitor initialised with
 *                 PTHREAD_PROCESS_SHARED and PTHREAD_MUTEX_ROBUST.  Waiting
 *                 is pthread_mutex_lock; EOWNERDEAD is made consistent and
 *                 counts as ownership, so an owner that died keeps no one out.
 *
 *   Events        "/QuorixEventName_UNO" and "/QuorixEventName_DOS": each
 *                 holds at offset 0 an OsEventRecord (below): a process-shared
 *                 robust mutex, a process-shared condition variable and a
 *                 32-bit `signaled` word, all guarded by that mutex.
 *                   set:   lock, store 1, pthread_cond_broadcast, unlock, and
 *                          then FUTEX_WAKE all sleepers on `signaled`;
 *                   reset: lock, store 0, unlock;
 *                   wait:  until `signaled` is 1; manual reset, so waiting
 *                          does not clear it.
 *                 Our waiters do not sleep in pthread_cond_wait: glibc (2.36,
 *                 among others) leaves a condition variable whose waiter was
 *                 killed in pthread_cond_wait in a state where a later
 *                 broadcast blocks for ever, and clients can be killed while
 *                 they wait for a reply.  They sleep on the `signaled` word
 *                 with FUTEX_WAIT instead (not private: the word is shared
 *                 between processes), woken by the FUTEX_WAKE of set, and
 *                 look at the word again at least every 10 ms, so a setter
 *                 that only broadcasts still wakes them.  A monitor may wait
 *                 in pthread_cond_wait: our set broadcasts.
 *                 With glibc the record is, on x86-64, 96 bytes: lock at 0
 *                 (40 bytes), changed at 40 (48 bytes), signaled at 88; on
 *                 i386, 76 bytes: lock at 0 (24), changed at 24 (48),
 *                 signaled at 72.
 *
 *   Every descriptor is opened close-on-exec.  The mutex and event objects
 *   are mapped at open and their descriptors closed at once; the block's
 *   descriptor stays open until OsCloseHandle, like a Windows mapping handle.
 */
#ifndef SSODIR_OS_NAMED_H
#define SSODIR_OS_NAMED_H

#include <stddef.h>
#include <stdint.h>

#ifndef _WIN32
#include <pthread.h>
#endif

/* One open named object; null when none is held.  The layer defines it. */
typedef struct OsObject *OsHandle;

/* A time limit of OsWaitEvent: wait as long as it takes (INFINITE). */
#define OS_WAIT_FOREVER (-1)

/* Results of the waits. */
#define OS_WAIT_OWNED 0     /* the mutex is ours, or the event is set */
#define OS_WAIT_ABANDONED 1 /* the mutex is ours; its owner ended holding it */
#define OS_WAIT_TIMEOUT 2   /* the event was not set within the limit */
#define OS_WAIT_FAILED (-1) /* the wait could not be made */

/* OpenFileMappingA with read-write mapping access: the shared block `name`. */
OsHandle OsOpenBlock(const char *name);

/* MapViewOfFile of the whole block, readable and writable; null when it
 * cannot be mapped or is smaller than `minimumSize` bytes. */
void *OsMapBlock(OsHandle block, size_t minimumSize);

/* UnmapViewOfFile of a view that OsMapBlock gave for `block`. */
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

#ifndef _WIN32
/* The content of a POSIX event object, at offset 0; see above. */
typedef struct OsEventRecord {
    pthread_mutex_t lock;   /* process-shared, robust */
    pthread_cond_t changed; /* process-shared; broadcast by set */
    uint32_t signaled;      /* 1 set, 0 reset */
} OsEventRecord;
#endif

#endif
