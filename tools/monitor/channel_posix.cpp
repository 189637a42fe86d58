/*
 * channel_posix.cpp - the POSIX objects of the monitor channel as a
 * monitor makes them (channel_posix.h).
 */
#include "channel_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "console.h"
#include "os_named.h"

/* A client that tests whether a monitor serves holds a shared lock for an
 * instant: how long the exclusive lock is tried for, in milliseconds. */
enum { LOCK_RETRY_MILLISECONDS = 200 };

/* The POSIX name of a channel object: a leading slash. */
static void ObjectPath(const char *name, char *path, size_t size)
{
    snprintf(path, size, "/%s", name);
}

static void Complain(const char *what, const char *name)
{
    int error = errno; /* kept for the caller, which may say more of it */
    ConsolePrint(stderr, "quorix-monitor: %s /%s: %s\n", what, name, strerror(error));
    errno = error;
}

/* Creates the object `name` anew with `size` zero bytes, mode 0600, and
 * maps it; null after a message. */
static void *CreateMapped(const char *name, size_t size)
{
    char path[64];
    ObjectPath(name, path, sizeof path);
    int fd = shm_open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        Complain("cannot create", name);
        return nullptr;
    }
    if (fchmod(fd, 0600) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        Complain("cannot size", name);
        close(fd);
        return nullptr;
    }
    void *address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (address == MAP_FAILED) {
        Complain("cannot map", name);
        return nullptr;
    }
    return address;
}

static void InitRobustMutex(pthread_mutex_t *mutex)
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

pthread_mutex_t *ChannelCreateMutex(const char *name)
{
    auto *mutex = static_cast<pthread_mutex_t *>(CreateMapped(name, sizeof(pthread_mutex_t)));
    if (mutex != nullptr)
        InitRobustMutex(mutex);
    return mutex;
}

OsEventRecord *ChannelCreateEvent(const char *name)
{
    auto *record = static_cast<OsEventRecord *>(CreateMapped(name, sizeof(OsEventRecord)));
    if (record == nullptr)
        return nullptr;
    InitRobustMutex(&record->lock);
    record->signaled = 0;
    return record;
}

MonitorBlock *ChannelCreateBlock(const char *name, size_t size)
{
    return static_cast<MonitorBlock *>(CreateMapped(name, size)); /* ftruncate made the zeros */
}

void ChannelRemoveObject(const char *name)
{
    char path[64];
    ObjectPath(name, path, sizeof path);
    shm_unlink(path);
}

void ChannelRemoveObjects(void)
{
    ChannelRemoveObject(MONITOR_BLOCK_NAME);
    ChannelRemoveObject(MONITOR_REQUEST_EVENT_NAME);
    ChannelRemoveObject(MONITOR_REPLY_EVENT_NAME);
    ChannelRemoveObject(MONITOR_MUTEX_NAME);
}

static int SameObject(int a, int b)
{
    struct stat first, second;
    return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

static void SleepMilliseconds(long milliseconds)
{
    struct timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

/* flock(LOCK_EX | LOCK_NB), tried again for a while: a client that tests
 * whether a monitor serves holds a shared lock for an instant. */
static int LockExclusively(int fd)
{
    for (long waited = 0;; waited++) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno != EWOULDBLOCK || waited >= LOCK_RETRY_MILLISECONDS)
            return -1;
        SleepMilliseconds(1);
    }
}

int ChannelTakeServingLock(void)
{
    char path[64];
    ObjectPath(OS_SERVING_LOCK_NAME, path, sizeof path);
    for (;;) {
        int fd = shm_open(path, O_RDWR | O_CREAT, 0600);
        if (fd < 0) {
            Complain("cannot open", OS_SERVING_LOCK_NAME);
            return -1;
        }
        if (LockExclusively(fd) != 0) {
            if (errno == EWOULDBLOCK) {
                char pid[32] = "";
                ssize_t n = pread(fd, pid, sizeof pid - 1, 0);
                pid[n > 0 ? n : 0] = '\0';
                ConsolePrint(stderr,
                             "quorix-monitor: another monitor (pid %s) serves the channel\n",
                             pid[0] != '\0' ? pid : "unknown");
            } else {
                Complain("cannot lock", OS_SERVING_LOCK_NAME);
            }
            close(fd);
            return -1;
        }
        /* The lock counts only while the name still leads to what we locked:
         * a monitor that ended may have removed it between our open and our
         * lock. */
        int again = shm_open(path, O_RDWR, 0);
        int same = again >= 0 && SameObject(fd, again);
        if (again >= 0)
            close(again);
        if (!same) {
            close(fd);
            continue;
        }
        char pid[32];
        int length = snprintf(pid, sizeof pid, "%ld", static_cast<long>(getpid()));
        if (fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0 ||
            pwrite(fd, pid, static_cast<size_t>(length), 0) != length) {
            Complain("cannot write", OS_SERVING_LOCK_NAME);
            close(fd);
            return -1;
        }
        return fd;
    }
}
