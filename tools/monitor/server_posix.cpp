/*
 * server_posix.cpp - quorix-monitor on POSIX (server.h): the channel's
 * shared-memory objects made by channel_posix.cpp while the monitor holds
 * the serving lock, never over another user's objects, and the stop
 * signals.
 */
#include "server.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "channel_posix.h"
#include "console.h"
#include "os_named.h"

volatile sig_atomic_t stopRequested = 0;

const char servedObjectsText[] =
    "Serves the monitor channel until SIGINT or SIGTERM: the shared block\n"
    "/QUORIXMEMORY, the mutex /QuorixMutexName_SOLO and the events\n"
    "/QuorixEventName_UNO and /QuorixEventName_DOS (POSIX shared memory, mode 0600).\n";

/* 1 (after a message) when an object of another user holds `name`: such an
 * object is neither used nor removed, and the channel cannot be served. */
static int HeldByAnotherUser(const char *name)
{
    char path[64];
    snprintf(path, sizeof path, "/%s", name);
    int fd = shm_open(path, O_RDONLY, 0);
    if (fd < 0) {
        if (errno != EACCES)
            return 0; /* no object: the name is free */
        ConsolePrint(stderr,
                     "quorix-monitor: /%s belongs to another user (it cannot be opened): another "
                     "user's objects hold the channel's names, so this monitor cannot serve it\n",
                     name);
        return 1;
    }
    struct stat info;
    int foreign = fstat(fd, &info) == 0 && info.st_uid != geteuid();
    close(fd);
    if (foreign)
        ConsolePrint(
            stderr,
            "quorix-monitor: /%s belongs to another user (uid %ld): another user's objects "
            "hold the channel's names, so this monitor cannot serve it\n",
            name, static_cast<long>(info.st_uid));
    return foreign;
}

static int AnyHeldByAnotherUser(void)
{
    const char *const names[] = {OS_SERVING_LOCK_NAME, MONITOR_BLOCK_NAME, MONITOR_MUTEX_NAME,
                                 MONITOR_REQUEST_EVENT_NAME, MONITOR_REPLY_EVENT_NAME};
    int held = 0;
    for (const char *name : names)
        held |= HeldByAnotherUser(name);
    return held;
}

static void OnStopSignal(int signalNumber)
{
    stopRequested = signalNumber;
}

void CatchStopRequests(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnStopSignal;
    action.sa_flags = SA_RESTART; /* the serving loop looks at stopRequested often */
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

long CurrentPid(void)
{
    return static_cast<long>(getpid());
}

static int servingLock = -1;

/* Whether an object was made; the monitor keeps no view of it. */
static int Made(void *address, size_t size)
{
    if (address == nullptr)
        return 0;
    munmap(address, size);
    return 1;
}

int OpenChannel(void)
{
    if (AnyHeldByAnotherUser())
        return 0;
    servingLock = ChannelTakeServingLock();
    if (servingLock < 0)
        return 0;
    ChannelRemoveObjects(); /* whatever a monitor that died left behind */
    /* The block last: a client that finds it finds the rest made. */
    return Made(ChannelCreateMutex(MONITOR_MUTEX_NAME), sizeof(pthread_mutex_t)) &&
           Made(ChannelCreateEvent(MONITOR_REQUEST_EVENT_NAME), sizeof(OsEventRecord)) &&
           Made(ChannelCreateEvent(MONITOR_REPLY_EVENT_NAME), sizeof(OsEventRecord)) &&
           Made(ChannelCreateBlock(MONITOR_BLOCK_NAME, sizeof(MonitorBlock)), sizeof(MonitorBlock));
}

void WithdrawChannel(void)
{
    ChannelRemoveObjects();
}

/* The objects are ours to remove only while we hold the lock: without it
 * they belong to another monitor, or to another user. */
void CloseChannel(void)
{
    if (servingLock < 0)
        return;
    ChannelRemoveObjects();
    ChannelRemoveObject(OS_SERVING_LOCK_NAME);
    close(servingLock);
    servingLock = -1;
}
