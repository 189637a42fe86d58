/*
 * sync/wake_posix.cpp - sync --watch wakes on a change of the directory:
 * an inotify watch on the folder of the database's file, for writes to the
 * file itself or to its write-ahead log (NAME-wal), where every commit of
 * the SQLite engine lands first.  The folder, not the files, is watched:
 * the log comes and goes as connections open and close, and a database
 * replaced whole (a copy moved over it) is seen too.  Reads never write
 * either file (the shared-memory index NAME-shm, which they touch, is left
 * out), so the sync's own runs do not wake it.
 */
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "nnotes_admin.h"
#include "sync/wake.h"

bool OpenChangeWatch(const char *server, const char *file, ChangeWatch *watch, std::string *why)
{
    char path[4096];
    if (NnDatabaseFile(server, file, path, sizeof path) != NOERROR || path[0] != '/') {
        *why = "the directory is no file here";
        return false;
    }
    std::string full = path;
    size_t slash = full.rfind('/');
    std::string folder = slash == 0 ? "/" : full.substr(0, slash);
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        *why = std::string("inotify: ") + strerror(errno);
        return false;
    }
    if (inotify_add_watch(fd, folder.c_str(), IN_MODIFY | IN_MOVED_TO | IN_CREATE) < 0) {
        *why = "inotify on " + folder + ": " + strerror(errno);
        close(fd);
        return false;
    }
    watch->fd = fd;
    watch->name = full.substr(slash + 1);
    return true;
}

/* Reads the events waiting on the watch; true when one of them is a write
 * to the database's file or its log. */
static bool ReadChanges(ChangeWatch *watch)
{
    bool changed = false;
    alignas(struct inotify_event) char buffer[8192];
    for (;;) {
        ssize_t got = read(watch->fd, buffer, sizeof buffer);
        if (got <= 0)
            return changed; /* EAGAIN: nothing more waiting */
        for (ssize_t at = 0; at < got;) {
            const struct inotify_event *e = reinterpret_cast<const inotify_event *>(buffer + at);
            at += static_cast<ssize_t>(sizeof *e + e->len);
            if ((e->mask & IN_Q_OVERFLOW) != 0)
                changed = true; /* events were lost: one of them may be a commit */
            if (e->len == 0)
                continue;
            std::string name = e->name;
            // A new log is no commit yet (a connection opening); writes to
            // the log and to the file are.
            bool isLog = name == watch->name + "-wal";
            if ((isLog && (e->mask & IN_MODIFY) != 0) ||
                (name == watch->name && (e->mask & (IN_MODIFY | IN_MOVED_TO)) != 0))
                changed = true;
        }
    }
}

bool WaitForChange(ChangeWatch *watch, int seconds, bool (*stopped)())
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    while (!stopped() && Clock::now() < end) {
        long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        int slice = static_cast<int>(left < 100 ? (left < 1 ? 1 : left) : 100);
        if (watch->fd < 0) {
            poll(nullptr, 0, slice);
            continue;
        }
        struct pollfd p = {watch->fd, POLLIN, 0};
        if (poll(&p, 1, slice) > 0 && ReadChanges(watch)) {
            // The rest of the commit (the log's header, a checkpoint)
            // follows within milliseconds: one run for all of it.
            poll(nullptr, 0, 20);
            ReadChanges(watch);
            return true;
        }
    }
    return false;
}

void ForgetChanges(ChangeWatch *watch)
{
    if (watch->fd >= 0)
        ReadChanges(watch);
}

void CloseChangeWatch(ChangeWatch *watch)
{
    if (watch->fd >= 0)
        close(watch->fd);
    watch->fd = -1;
}
