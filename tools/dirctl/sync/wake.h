/*
 * sync/wake.h - what wakes sync --watch before its interval: a change of
 * the directory database's file (sync/wake_posix.cpp, inotify).
 */
#ifndef DIRCTL_SYNC_WAKE_H
#define DIRCTL_SYNC_WAKE_H

#include <string>

/* A watch on the file of one directory database and its write-ahead log;
 * fd is -1 when there is none (a PostgreSQL location, or no inotify), and
 * the wait is then the interval alone. */
struct ChangeWatch {
    int fd = -1;
    std::string name; /* the database file's name in its folder */
};

/* Watches the file that holds database `file` of `server`, as the engine
 * names it (NnDatabaseFile).  False, with *why saying so, when there is no
 * file to watch: the caller then waits the interval alone.  The watch is
 * the caller's, until CloseChangeWatch. */
bool OpenChangeWatch(const char *server, const char *file, ChangeWatch *watch, std::string *why);

/* Waits until the database changed, `seconds` passed, or stopped() says
 * so, whichever comes first; true when a change ended the wait.  A burst
 * of writes (one commit touches the log several times) counts once. */
bool WaitForChange(ChangeWatch *watch, int seconds, bool (*stopped)());

/* Forgets the changes seen so far: the run about to start reads them all. */
void ForgetChanges(ChangeWatch *watch);

/* Ends the watch. */
void CloseChangeWatch(ChangeWatch *watch);

#endif
