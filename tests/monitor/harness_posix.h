// The POSIX peer's objects as os_posix.h lays them out, for the tests of
// what only the POSIX layer has: the owner check, the serving lock, robust
// mutexes and the event record.
#ifndef SSODIR_TESTS_MONITOR_HARNESS_POSIX_H
#define SSODIR_TESTS_MONITOR_HARNESS_POSIX_H

#include <pthread.h>

#include "harness.h"
#include "os_posix.h"

struct PeerObjects {
    pthread_mutex_t *mutex = nullptr;
    OsEventRecord *requestEvent = nullptr;
    OsEventRecord *replyEvent = nullptr;
    int servingLock = -1; // the descriptor that holds the serving lock
};

// Gives up the serving lock, as the kernel does when a monitor dies.
void DropServingLock(Peer &peer);

// The mode bits of the POSIX object /`name`, or -1 when there is none.
int ObjectMode(const char *name);

#endif
