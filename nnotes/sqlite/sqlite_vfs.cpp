/*
 * sqlite_vfs.cpp - the file layer our connections use: SQLite's default
 * one, except that a write-ahead log that is already there is opened
 * without being created, and a log that is new or empty has its name made
 * durable before anything is written into it.
 *
 * SQLite syncs the folder after the first sync of every log it opened with
 * the create flag, whether or not the open made the file, so that a new
 * log's name is durable.  Our logs stay between runs, so for all but the
 * first that is a second sync per update that buys nothing.  Opening a log
 * that holds frames without the create flag leaves the sync of the log
 * itself, which is the one that makes the update durable.
 *
 * That rests on one rule: a log never holds a frame before its name is
 * durable.  SQLite's own order (frames, sync of the log, sync of the
 * folder) breaks it when the writer is killed between its writes and its
 * first sync: the next program finds frames, takes the name as durable,
 * and every later update of every run goes into a log that a power cut
 * takes away whole.  So a log opened new or empty syncs its folder before
 * its first write, once; one opened only to be read costs nothing.
 */
#include <mutex>

#include "os/os.h"
#include "sqlite/sqlite_common.h"

namespace nn::sqlite
{

namespace
{

sqlite3_vfs shim;
sqlite3_vfs *base = nullptr;

/* A log whose name may not be durable yet: the default layer's file, and
 * the folder to sync before its first write. */
struct NewLog {
    sqlite3_file file; // pMethods: kNewLogMethods
    sqlite3_file *inner;
    const char *name;
    bool folderSynced;
};

sqlite3_file *Inner(sqlite3_file *f)
{
    return reinterpret_cast<NewLog *>(f)->inner;
}

int LogClose(sqlite3_file *f)
{
    return Inner(f)->pMethods->xClose(Inner(f));
}

int LogRead(sqlite3_file *f, void *buffer, int amount, sqlite3_int64 offset)
{
    return Inner(f)->pMethods->xRead(Inner(f), buffer, amount, offset);
}

/* Syncs the folder before the first frame (or header) goes in. */
int LogWrite(sqlite3_file *f, const void *data, int amount, sqlite3_int64 offset)
{
    NewLog *log = reinterpret_cast<NewLog *>(f);
    if (!log->folderSynced) {
        if (os::SyncFolder(os::Parent(log->name)) != 0)
            return SQLITE_IOERR_DIR_FSYNC;
        log->folderSynced = true;
    }
    return Inner(f)->pMethods->xWrite(Inner(f), data, amount, offset);
}

int LogTruncate(sqlite3_file *f, sqlite3_int64 size)
{
    return Inner(f)->pMethods->xTruncate(Inner(f), size);
}

int LogSync(sqlite3_file *f, int flags)
{
    return Inner(f)->pMethods->xSync(Inner(f), flags);
}

int LogFileSize(sqlite3_file *f, sqlite3_int64 *size)
{
    return Inner(f)->pMethods->xFileSize(Inner(f), size);
}

int LogLock(sqlite3_file *f, int level)
{
    return Inner(f)->pMethods->xLock(Inner(f), level);
}

int LogUnlock(sqlite3_file *f, int level)
{
    return Inner(f)->pMethods->xUnlock(Inner(f), level);
}

int LogCheckReservedLock(sqlite3_file *f, int *out)
{
    return Inner(f)->pMethods->xCheckReservedLock(Inner(f), out);
}

int LogFileControl(sqlite3_file *f, int op, void *arg)
{
    return Inner(f)->pMethods->xFileControl(Inner(f), op, arg);
}

int LogSectorSize(sqlite3_file *f)
{
    return Inner(f)->pMethods->xSectorSize(Inner(f));
}

int LogDeviceCharacteristics(sqlite3_file *f)
{
    return Inner(f)->pMethods->xDeviceCharacteristics(Inner(f));
}

/* A log has no shared memory and no mapping of its own: version 1. */
const sqlite3_io_methods kNewLogMethods = {
    1,
    LogClose,
    LogRead,
    LogWrite,
    LogTruncate,
    LogSync,
    LogFileSize,
    LogLock,
    LogUnlock,
    LogCheckReservedLock,
    LogFileControl,
    LogSectorSize,
    LogDeviceCharacteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

/* Opens a log that is new or empty: made if need be, then opened without
 * the create flag (so that SQLite adds no folder sync of its own after the
 * first sync), behind kNewLogMethods. */
int OpenNewLog(sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags)
{
    NewLog *log = reinterpret_cast<NewLog *>(file);
    log->inner = reinterpret_cast<sqlite3_file *>(log + 1);
    log->name = name;
    log->folderSynced = false;
    int rc = base->xOpen(base, name, log->inner, flags, outFlags);
    if (rc == SQLITE_OK) {
        log->inner->pMethods->xClose(log->inner);
        rc = base->xOpen(base, name, log->inner, flags & ~SQLITE_OPEN_CREATE, outFlags);
        // Removed between the two: made again, and SQLite's folder sync
        // after the first sync of the log is left in place.
        if (rc != SQLITE_OK)
            rc = base->xOpen(base, name, log->inner, flags, outFlags);
    }
    file->pMethods = rc == SQLITE_OK ? &kNewLogMethods : nullptr;
    return rc;
}

int OpenKeepingLogs(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags,
                    int *outFlags)
{
    if ((flags & SQLITE_OPEN_WAL) == 0 || (flags & SQLITE_OPEN_CREATE) == 0 || name == nullptr)
        return base->xOpen(base, name, file, flags, outFlags);
    // "Exists" is a file with something in it, for SQLite's own layers.
    int exists = 0;
    if (base->xAccess(base, name, SQLITE_ACCESS_EXISTS, &exists) == SQLITE_OK && exists) {
        int rc = base->xOpen(base, name, file, flags & ~SQLITE_OPEN_CREATE, outFlags);
        if (rc == SQLITE_OK)
            return rc;
        // Removed between the look and the open: made anew below.
    }
    return OpenNewLog(name, file, flags, outFlags);
}

} // namespace

const char *FileLayer()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // No count of the memory SQLite holds, which nothing here reads:
        // kept, it takes a lock around every allocation, a sixth of the
        // instructions of one setsso update.  It can only be turned off
        // before SQLite starts (the lookup below starts it); a program that
        // started it first keeps its own.
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        base = sqlite3_vfs_find(nullptr);
        if (base == nullptr)
            return;
        shim = *base;
        shim.zName = "nnotes-keep-logs";
        shim.pNext = nullptr;
        shim.szOsFile = static_cast<int>(sizeof(NewLog)) + base->szOsFile;
        shim.xOpen = OpenKeepingLogs;
        if (sqlite3_vfs_register(&shim, 0) != SQLITE_OK)
            base = nullptr;
    });
    return base != nullptr ? shim.zName : nullptr;
}

} // namespace nn::sqlite
