/*
 * sync/wake.h - what wakes sync --watch before its interval: a change of
 * the directory database (sync/wake_posix.cpp): inotify on its file where
 * it is one (SQLite), the engine's notice of a commit where the engine
 * gives one (PostgreSQL: NnWaitForChange).
 */
#ifndef DIRCTL_SYNC_WAKE_H
#define DIRCTL_SYNC_WAKE_H

#include <string>

#include "nnotes.h"

/* A watch on one directory database: on its file and write-ahead log (fd,
 * -1 when none), or through the engine (db, 0 when none).  With neither
 * the wait is the interval alone. */
struct ChangeWatch {
    int fd = -1;
    std::string name; /* the database file's name in its folder */
    /* Through the engine: the database, opened for the watch when a wait
     * or ForgetChanges starts it, and whether the last try failed (told
     * once; the interval alone until a try works again). */
    bool engine = false;
    std::string server, file;
    DbHandle db = 0;
    bool failing = false;
};

/* Watches database `file` of `server`: its file, as the engine names it
 * (NnDatabaseFile), else the engine's notices of its commits.  False, with
 * *why saying so, when there is neither: the caller then waits the
 * interval alone.  A watch through the engine that cannot start yet (the
 * server is down) is kept, and tried again before each run.  The watch is
 * the caller's, until CloseChangeWatch. */
bool OpenChangeWatch(const char *server, const char *file, ChangeWatch *watch, std::string *why);

/* Waits until the database changed, `seconds` passed, or stopped() says
 * so, whichever comes first; true when a change ended the wait.  A burst
 * of writes (one commit touches the log several times, an import commits
 * several batches) counts once. */
bool WaitForChange(ChangeWatch *watch, int seconds, bool (*stopped)());

/* Forgets the changes seen so far: the run about to start reads them all.
 * A watch through the engine that failed is started again here. */
void ForgetChanges(ChangeWatch *watch);

/* Ends the watch. */
void CloseChangeWatch(ChangeWatch *watch);

#endif
