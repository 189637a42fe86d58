/*
 * sync/wake_posix.cpp - sync --watch wakes on a change of the directory.
 *
 * A database that is a file (SQLite): an inotify watch on the folder of
 * the file, for writes to the file itself or to its write-ahead log
 * (NAME-wal), where every commit of the SQLite engine lands first.  The
 * folder, not the files, is watched: the log comes and goes as connections
 * open and close, and a database replaced whole (a copy moved over it) is
 * seen too.  Reads never write either file (the shared-memory index
 * NAME-shm, which they touch, is left out), so the sync's own runs do not
 * wake it.
 *
 * A database on a server (PostgreSQL): the engine's notice of a commit
 * (NnWaitForChange), which the server sends only when a write that
 * changed notes commits; reads send none.  A failed wait (the server
 * stopped, the connection lost) is told once, the interval is then the
 * only wake, and the watch is started again before the next run.
 */
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "nnotes.h"
#include "nnotes_admin.h"
#include "sync/wake.h"

namespace
{

/* Milliseconds the rest of a burst of commits is given to arrive, so that
 * one run reads all of it. */
enum { SETTLE_MILLIS = 20 };

/* Tells that the engine's watch failed, once until it works again. */
void WatchFailed(ChangeWatch *watch, const char *what, Status status)
{
    if (watch->failing)
        return;
    char text[MAXSTATUSTEXT];
    LoadStatusText(0, status, text, sizeof text);
    fprintf(stderr, "dirctl: %s: status %u: %s; runs at the interval alone until it works again\n",
            what, static_cast<unsigned>(status), text);
    watch->failing = true;
}

/* Opens the database for the watch when it is not open and takes every
 * notice that came (the first call starts the watch): the status, a
 * failure told unless the engine has no notices (ERR_UNSUPPORTED). */
Status StartEngineWatch(ChangeWatch *watch)
{
    if (watch->db == 0) {
        char path[MAXPATH];
        Status status = BuildNetPath("", watch->server.c_str(), watch->file.c_str(), path);
        if (status == NOERROR)
            status =
                NSFDbOpenExtended(path, DBOPEN_SHARED, 0, nullptr, &watch->db, nullptr, nullptr);
        if (status != NOERROR) {
            watch->db = 0;
            WatchFailed(watch, "cannot open the directory to watch it for changes", status);
            return status;
        }
    }
    int changed = 0;
    Status status = NnWaitForChange(watch->db, 0, &changed);
    if (status == ERR_UNSUPPORTED) {
        // Found only now (a database made in a folder after the start):
        // the interval alone, for good.
        CloseDatabase(watch->db);
        watch->db = 0;
        watch->engine = false;
        return status;
    }
    if (status != NOERROR) {
        WatchFailed(watch, "the watch for changes of the directory failed", status);
        return status;
    }
    if (watch->failing)
        fprintf(stderr, "dirctl: the watch for changes of the directory works again\n");
    watch->failing = false;
    return NOERROR;
}

} // namespace

bool OpenChangeWatch(const char *server, const char *file, ChangeWatch *watch, std::string *why)
{
    char path[4096];
    if (NnDatabaseFile(server, file, path, sizeof path) != NOERROR || path[0] != '/') {
        // A database on a server: the engine's notices, where it has them.
        watch->engine = true;
        watch->server = server;
        watch->file = file;
        if (StartEngineWatch(watch) == ERR_UNSUPPORTED) {
            CloseChangeWatch(watch);
            *why = "no notice of a change of the directory reaches this client (none does "
                   "through a pooler in transaction mode)";
            return false;
        }
        return true;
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
        if (watch->db != 0 && !watch->failing) {
            int changed = 0;
            Status status = NnWaitForChange(watch->db, static_cast<uint32_t>(slice), &changed);
            if (status == ERR_UNSUPPORTED) {
                CloseDatabase(watch->db);
                watch->db = 0;
                watch->engine = false;
            } else if (status != NOERROR) {
                WatchFailed(watch, "the watch for changes of the directory failed", status);
            } else if (changed) {
                poll(nullptr, 0, SETTLE_MILLIS);
                NnWaitForChange(watch->db, 0, &changed);
                return true;
            }
            continue;
        }
        if (watch->fd < 0) {
            poll(nullptr, 0, slice);
            continue;
        }
        struct pollfd p = {watch->fd, POLLIN, 0};
        if (poll(&p, 1, slice) > 0 && ReadChanges(watch)) {
            // The rest of the commit (the log's header, a checkpoint)
            // follows within milliseconds: one run for all of it.
            poll(nullptr, 0, SETTLE_MILLIS);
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
    if (watch->engine)
        StartEngineWatch(watch);
}

void CloseChangeWatch(ChangeWatch *watch)
{
    if (watch->fd >= 0)
        close(watch->fd);
    watch->fd = -1;
    if (watch->db != 0)
        CloseDatabase(watch->db);
    watch->db = 0;
    watch->engine = false;
}
