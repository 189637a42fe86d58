/*
 * os_named_posix.cpp - the named objects of os_named.h as POSIX shared-memory
 * objects: the block mapped as it is, the mutex a robust process-shared
 * pthread mutex, each event an OsEventRecord.  os_posix.h describes the
 * representation that a monitor has to create, the owner check and the
 * serving lock.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#endif

#include "os_named.h"
#include "os_posix.h"

/* The event layout that os_posix.h gives for these platforms. */
#if defined(__GLIBC__) && defined(__x86_64__)
static_assert(offsetof(OsEventRecord, signaled) == 40 && sizeof(OsEventRecord) == 48,
              "event record on x86-64");
#elif defined(__GLIBC__) && defined(__i386__)
static_assert(offsetof(OsEventRecord, signaled) == 24 && sizeof(OsEventRecord) == 28,
              "event record on i386");
#endif

enum ObjectKind { KIND_BLOCK, KIND_MUTEX, KIND_EVENT };

/* One view of a block that OsMapBlock gave and OsUnmapBlock has not yet
 * taken back, with the length it was mapped with: the block may be made
 * larger or smaller between two maps, so each view keeps its own. */
struct OsView {
    void *address;
    size_t size;
};

struct OsObject {
    ObjectKind kind;
    int fd;        /* block: the open object until close; event: the serving
                      lock, for the waits; mutex: -1 */
    void *address; /* mutex, event: the mapped record; block: null */
    size_t size;   /* mutex, event: bytes mapped for the record */
    OsView *views; /* block: its views, viewCount of room for viewRoom */
    size_t viewCount;
    size_t viewRoom;
};

/* How long a waiter on an event sleeps before it looks at the word, and at
 * the serving lock, again. */
static const long EVENT_RECHECK_NS = 10L * 1000 * 1000;

/* 1 when the object open at `fd` is one the client may use: a regular
 * object of its own user that the group and others cannot reach. */
static int OwnedPrivately(int fd)
{
    struct stat info;
    if (fstat(fd, &info) != 0)
        return 0;
    return S_ISREG(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

/* shm_open of "/" + name, read-write, never creating; close-on-exec.  An
 * object that is not privately ours counts as missing. */
static int OpenShared(const char *name)
{
    if (name == nullptr)
        return -1;
    char path[256];
    int length = snprintf(path, sizeof path, "/%s", name);
    if (length < 0 || static_cast<size_t>(length) >= sizeof path)
        return -1;
    int fd = shm_open(path, O_RDWR, 0);
    if (fd < 0)
        return -1;
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || ((flags & FD_CLOEXEC) == 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) ||
        !OwnedPrivately(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

/* 1 while a monitor holds the serving lock open at `fd` exclusively.  The
 * shared lock that the test takes when no one holds it is given back at
 * once. */
static int LockHeld(int fd)
{
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
        flock(fd, LOCK_UN);
        return 0;
    }
    return errno == EWOULDBLOCK;
}

/* A descriptor of the serving lock while a monitor holds it, else -1. */
static int OpenServingLock(void)
{
    int fd = OpenShared(OS_SERVING_LOCK_NAME);
    if (fd >= 0 && !LockHeld(fd)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

/* 1 while a monitor serves. */
static int MonitorServing(void)
{
    int fd = OpenServingLock();
    if (fd < 0)
        return 0;
    close(fd);
    return 1;
}

/* The object's size in bytes, or 0 when it cannot be told. */
static size_t SharedSize(int fd)
{
    struct stat info;
    if (fstat(fd, &info) != 0 || info.st_size <= 0)
        return 0;
    return static_cast<size_t>(info.st_size);
}

static OsObject *NewObject(ObjectKind kind, int fd, void *address, size_t size)
{
    OsObject *object = static_cast<OsObject *>(malloc(sizeof(OsObject)));
    if (object == nullptr)
        return nullptr;
    object->kind = kind;
    object->fd = fd;
    object->address = address;
    object->size = size;
    object->views = nullptr;
    object->viewCount = 0;
    object->viewRoom = 0;
    return object;
}

/* Opens the object `name`, maps its first `size` bytes and closes the
 * descriptor: the mapping alone keeps the record.  `lockFd` is kept in the
 * handle (and closed with it); it is closed here when the open fails. */
static OsHandle OpenRecord(const char *name, ObjectKind kind, size_t size, int lockFd)
{
    int fd = OpenShared(name);
    void *address = MAP_FAILED;
    if (fd >= 0) {
        if (SharedSize(fd) >= size)
            address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
    }
    OsObject *object = nullptr;
    if (address != MAP_FAILED) {
        object = NewObject(kind, lockFd, address, size);
        if (object == nullptr)
            munmap(address, size);
    }
    if (object == nullptr && lockFd >= 0)
        close(lockFd);
    return object;
}

/* pthread_mutex_lock that takes over a mutex whose owner died. */
static int32_t LockRobust(pthread_mutex_t *mutex)
{
    int rc = pthread_mutex_lock(mutex);
    if (rc == 0)
        return OS_WAIT_OWNED;
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(mutex);
        return OS_WAIT_ABANDONED;
    }
    return OS_WAIT_FAILED;
}

OsHandle OsOpenBlock(const char *name)
{
    if (!MonitorServing())
        return nullptr;
    int fd = OpenShared(name);
    if (fd < 0)
        return nullptr;
    OsObject *object = NewObject(KIND_BLOCK, fd, nullptr, 0);
    if (object == nullptr)
        close(fd);
    return object;
}

void *OsMapBlock(OsHandle block, size_t minimumSize)
{
    if (block == nullptr || block->kind != KIND_BLOCK)
        return nullptr;
    size_t size = SharedSize(block->fd);
    if (size == 0 || size < minimumSize)
        return nullptr;
    if (block->viewCount == block->viewRoom) {
        size_t room = block->viewRoom == 0 ? 2 : 2 * block->viewRoom;
        OsView *views = static_cast<OsView *>(realloc(block->views, room * sizeof(OsView)));
        if (views == nullptr)
            return nullptr;
        block->views = views;
        block->viewRoom = room;
    }
    void *view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, block->fd, 0);
    if (view == MAP_FAILED)
        return nullptr;
    block->views[block->viewCount].address = view;
    block->views[block->viewCount].size = size;
    block->viewCount++;
    return view;
}

/* Unmaps the view with the length it was mapped with; a pointer that is no
 * view of this block is left alone. */
void OsUnmapBlock(OsHandle block, void *view)
{
    if (block == nullptr || block->kind != KIND_BLOCK || view == nullptr)
        return;
    for (size_t i = 0; i < block->viewCount; i++)
        if (block->views[i].address == view) {
            munmap(view, block->views[i].size);
            block->views[i] = block->views[--block->viewCount];
            return;
        }
}

OsHandle OsOpenMutex(const char *name)
{
    if (!MonitorServing())
        return nullptr;
    return OpenRecord(name, KIND_MUTEX, sizeof(pthread_mutex_t), -1);
}

int32_t OsWaitMutex(OsHandle mutex)
{
    if (mutex == nullptr || mutex->kind != KIND_MUTEX)
        return OS_WAIT_FAILED;
    return LockRobust(static_cast<pthread_mutex_t *>(mutex->address));
}

void OsReleaseMutex(OsHandle mutex)
{
    if (mutex == nullptr || mutex->kind != KIND_MUTEX)
        return;
    pthread_mutex_unlock(static_cast<pthread_mutex_t *>(mutex->address));
}

OsHandle OsOpenEvent(const char *name)
{
    int lockFd = OpenServingLock();
    if (lockFd < 0)
        return nullptr;
    return OpenRecord(name, KIND_EVENT, sizeof(OsEventRecord), lockFd);
}

static OsEventRecord *EventRecord(OsHandle event)
{
    if (event == nullptr || event->kind != KIND_EVENT)
        return nullptr;
    return static_cast<OsEventRecord *>(event->address);
}

/* Stores `value` in the word under the record's lock; a lock that cannot be
 * had (its state not recoverable) does not stop the store. */
static void StoreSignaled(OsEventRecord *record, uint32_t value)
{
    int32_t locked = LockRobust(&record->lock);
    __atomic_store_n(&record->signaled, value, __ATOMIC_SEQ_CST);
    if (locked != OS_WAIT_FAILED)
        pthread_mutex_unlock(&record->lock);
}

static uint32_t LoadSignaled(OsEventRecord *record)
{
    int32_t locked = LockRobust(&record->lock);
    uint32_t value = __atomic_load_n(&record->signaled, __ATOMIC_SEQ_CST);
    if (locked != OS_WAIT_FAILED)
        pthread_mutex_unlock(&record->lock);
    return value;
}

void OsSetEvent(OsHandle event)
{
    OsEventRecord *record = EventRecord(event);
    if (record == nullptr)
        return;
    StoreSignaled(record, 1);
#ifdef __linux__
    syscall(SYS_futex, &record->signaled, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
#endif
}

void OsResetEvent(OsHandle event)
{
    OsEventRecord *record = EventRecord(event);
    if (record != nullptr)
        StoreSignaled(record, 0);
}

static int64_t NowNanoseconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

/* Sleeps until the word is no longer `seen`, a wake comes or `nanoseconds`
 * pass, whichever is first. */
static void SleepOnWord(uint32_t *word, uint32_t seen, int64_t nanoseconds)
{
    struct timespec pause;
    pause.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
    pause.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
#ifdef __linux__
    syscall(SYS_futex, word, FUTEX_WAIT, seen, &pause, nullptr, 0);
#else
    (void)word;
    (void)seen;
    if (pause.tv_sec > 0 || pause.tv_nsec > 1000000) {
        pause.tv_sec = 0;
        pause.tv_nsec = 1000000;
    }
    nanosleep(&pause, nullptr);
#endif
}

int32_t OsWaitEvent(OsHandle event, int32_t milliseconds)
{
    OsEventRecord *record = EventRecord(event);
    if (record == nullptr)
        return OS_WAIT_FAILED;
    bool limited = milliseconds >= 0;
    int64_t deadline = 0;
    if (limited)
        deadline = NowNanoseconds() + static_cast<int64_t>(milliseconds) * 1000000;
    for (;;) {
        uint32_t seen = LoadSignaled(record);
        if (seen != 0)
            return OS_WAIT_OWNED;
        /* The monitor that would set the event has gone: no one will. */
        if (!LockHeld(event->fd))
            return OS_WAIT_FAILED;
        int64_t slice = EVENT_RECHECK_NS;
        if (limited) {
            int64_t remaining = deadline - NowNanoseconds();
            if (remaining <= 0)
                return OS_WAIT_TIMEOUT;
            if (remaining < slice)
                slice = remaining;
        }
        SleepOnWord(&record->signaled, seen, slice);
    }
}

void OsCloseHandle(OsHandle handle)
{
    if (handle == nullptr)
        return;
    if (handle->kind == KIND_BLOCK) {
        // Views outlive the handle, as on Windows: they stay mapped.
        close(handle->fd);
        free(handle->views);
    } else {
        munmap(handle->address, handle->size);
        if (handle->fd >= 0)
            close(handle->fd);
    }
    free(handle);
}
