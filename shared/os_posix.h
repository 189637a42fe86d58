/*
 * os_posix.h - how os_named_posix.cpp represents the named objects of os_named.h,
 * which a monitor written by anyone has to create for our client to use it.
 * The objects are POSIX shared-memory objects (on Linux under /dev/shm):
 *
 *   Owner and mode  Each object must belong to the client's own user
 *                 (its effective uid) and give the group and others no
 *                 access at all (mode 0600 or less).  Any other object counts
 *                 as missing: another user cannot make our client write its
 *                 lines into objects he reads or take replies he forges.
 *
 *   Serving lock  "/QuorixMonitorLock" (OS_SERVING_LOCK_NAME): the monitor
 *                 holds an exclusive flock on it for as long as it serves;
 *                 the kernel drops the lock with its holder, however it ends.
 *                 The objects below count as there only while that lock is
 *                 held: each open first tests it with a shared
 *                 flock(LOCK_SH | LOCK_NB), which fails while the monitor
 *                 holds it, and gives the lock straight back when it was had.
 *                 A monitor that starts must therefore retry its exclusive
 *                 lock for a moment before it takes a failure for another
 *                 monitor.  A client that waits for an event looks at the
 *                 lock again with every look at the event (at least every
 *                 10 ms), and its wait fails once the monitor has gone.
 *
 *   Shared block  "/QUORIXMEMORY": the name with a leading slash.  Opened
 *                 O_RDWR without O_CREAT, and mapped whole (its size from
 *                 fstat), MAP_SHARED, PROT_READ | PROT_WRITE.  An object
 *                 smaller than the caller's minimum (2052 bytes for the
 *                 channel) counts as one that cannot be mapped.  A block
 *                 that is cut short (ftruncate) while it is mapped would make
 *                 the client's next touch of the lost pages raise SIGBUS;
 *                 the client installs no signal handler in the program that
 *                 carries it, so it relies on the owner check: only a process
 *                 of the same user can cut the block, and a monitor replaces
 *                 its objects by removing them and making new ones, which
 *                 leaves a view that is still mapped intact.
 *
 *   Mutex         "/QuorixMutexName_SOLO": holds at offset 0 a
 *                 pthread_mutex_t that the monitor initialised with
 *                 PTHREAD_PROCESS_SHARED and PTHREAD_MUTEX_ROBUST.  Waiting
 *                 is pthread_mutex_lock; EOWNERDEAD is made consistent and
 *                 counts as ownership, so an owner that died keeps no one out.
 *                 Any other failure of the lock (a mutex left unrecoverable)
 *                 is a failed wait, and the client then owns nothing.
 *
 *   Events        "/QuorixEventName_UNO" and "/QuorixEventName_DOS": each
 *                 holds at offset 0 an OsEventRecord (below): a process-shared
 *                 robust mutex and a 32-bit `signaled` word guarded by it.
 *                   set:   lock, store 1, unlock, and then FUTEX_WAKE all
 *                          sleepers on `signaled`;
 *                   reset: lock, store 0, unlock;
 *                   wait:  until `signaled` is 1; manual reset, so waiting
 *                          does not clear it.
 *                 Waiters sleep on the word with FUTEX_WAIT (not private: the
 *                 word is shared between processes), woken by the FUTEX_WAKE
 *                 of set, and look at the word again at least every 10 ms.
 *                 There is no condition variable: a waiter killed inside
 *                 pthread_cond_wait leaves one (glibc 2.36, among others) in a
 *                 state where a later broadcast blocks for ever.
 *                 With glibc the record is, on x86-64, 48 bytes: lock at 0
 *                 (40 bytes), signaled at 40; on i386, 28 bytes: lock at 0
 *                 (24), signaled at 24.
 *
 *   Every descriptor is opened close-on-exec.  The mutex and event objects
 *   are mapped at open and their descriptors closed at once; the block's
 *   descriptor stays open until OsCloseHandle, like a Windows mapping handle,
 *   and an event handle keeps a descriptor of the serving lock for its waits.
 */
#ifndef SSODIR_OS_POSIX_H
#define SSODIR_OS_POSIX_H

#include <pthread.h>
#include <stdint.h>

/* The object whose exclusive flock marks a serving monitor. */
#define OS_SERVING_LOCK_NAME "QuorixMonitorLock"

/* The content of a POSIX event object, at offset 0. */
typedef struct OsEventRecord {
    pthread_mutex_t lock; /* process-shared, robust */
    uint32_t signaled;    /* 1 set, 0 reset */
} OsEventRecord;

#endif
