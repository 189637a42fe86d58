// crash_shim: preloaded into a tool (LD_PRELOAD) to kill it at a chosen
// write step, before the step is made.
//
//   CRASH_SHIM_UNDER=DIR  only files under DIR count (the data folder)
//   CRASH_SHIM_AT=N       the process kills itself with SIGKILL instead of
//                         making its Nth step
//
// A step is each call that changes a file system under DIR: creating,
// writing, syncing, truncating, renaming or removing a file, or making a
// folder.  Writes through a shared memory mapping (SQLite's -shm index) are
// no calls and survive a kill anyway.  Built without sanitizers, so that it
// can stand before their runtime.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>

namespace
{

std::atomic<long> steps{0};

const char *Under()
{
    static const char *under = getenv("CRASH_SHIM_UNDER");
    return under != nullptr && under[0] != '\0' ? under : nullptr;
}

bool InFolder(const char *path)
{
    const char *under = Under();
    return under != nullptr && path != nullptr && strncmp(path, under, strlen(under)) == 0;
}

bool FdInFolder(int fd)
{
    if (Under() == nullptr)
        return false;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return false;
    path[n] = '\0';
    return InFolder(path);
}

void Step(bool counts)
{
    if (!counts)
        return;
    static const long at = getenv("CRASH_SHIM_AT") != nullptr ? atol(getenv("CRASH_SHIM_AT")) : 0;
    if (++steps == at)
        kill(getpid(), SIGKILL);
}

template <typename F> F Next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

ssize_t write(int fd, const void *buffer, size_t count)
{
    static auto next = Next<ssize_t (*)(int, const void *, size_t)>("write");
    Step(FdInFolder(fd));
    return next(fd, buffer, count);
}

ssize_t pwrite(int fd, const void *buffer, size_t count, off_t offset)
{
    static auto next = Next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    Step(FdInFolder(fd));
    return next(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void *buffer, size_t count, off64_t offset)
{
    static auto next = Next<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64");
    Step(FdInFolder(fd));
    return next(fd, buffer, count, offset);
}

int fsync(int fd)
{
    static auto next = Next<int (*)(int)>("fsync");
    Step(FdInFolder(fd));
    return next(fd);
}

int fdatasync(int fd)
{
    static auto next = Next<int (*)(int)>("fdatasync");
    Step(FdInFolder(fd));
    return next(fd);
}

int ftruncate(int fd, off_t length)
{
    static auto next = Next<int (*)(int, off_t)>("ftruncate");
    Step(FdInFolder(fd));
    return next(fd, length);
}

int ftruncate64(int fd, off64_t length)
{
    static auto next = Next<int (*)(int, off64_t)>("ftruncate64");
    Step(FdInFolder(fd));
    return next(fd, length);
}

int unlink(const char *path)
{
    static auto next = Next<int (*)(const char *)>("unlink");
    Step(InFolder(path));
    return next(path);
}

int rename(const char *from, const char *to)
{
    static auto next = Next<int (*)(const char *, const char *)>("rename");
    Step(InFolder(from) || InFolder(to));
    return next(from, to);
}

int mkdir(const char *path, mode_t mode)
{
    static auto next = Next<int (*)(const char *, mode_t)>("mkdir");
    Step(InFolder(path));
    return next(path, mode);
}

int open(const char *path, int flags, ...)
{
    static auto next = Next<int (*)(const char *, int, ...)>("open");
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
        Step(InFolder(path));
    }
    return next(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    static auto next = Next<int (*)(const char *, int, ...)>("open64");
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
        Step(InFolder(path));
    }
    return next(path, flags, mode);
}

} // extern "C"
