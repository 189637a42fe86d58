/*
 * sqlite_vfs.cpp - the file layer our connections use: SQLite's default
 * one, except that a write-ahead log that is already there is opened
 * without being created.
 *
 * SQLite syncs the folder after the first sync of every log it opened with
 * the create flag, whether or not the open made the file, so that a new
 * log's name is durable.  Our logs stay between runs, so for all but the
 * first that is a second sync per update that buys nothing: the name was
 * made durable when the log was made.  Opening an existing log without the
 * create flag leaves the sync of the log itself, which is the one that
 * makes the update durable.
 */
#include <mutex>

#include "sqlite_common.h"

namespace nn::sqlite
{

namespace
{

sqlite3_vfs shim;
sqlite3_vfs *base = nullptr;

int OpenKeepingLogs(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags,
                    int *outFlags)
{
    if ((flags & SQLITE_OPEN_WAL) != 0 && (flags & SQLITE_OPEN_CREATE) != 0 && name != nullptr) {
        int exists = 0;
        if (base->xAccess(base, name, SQLITE_ACCESS_EXISTS, &exists) == SQLITE_OK && exists) {
            int rc = base->xOpen(base, name, file, flags & ~SQLITE_OPEN_CREATE, outFlags);
            if (rc == SQLITE_OK)
                return rc;
            // Removed between the look and the open: made anew below.
        }
    }
    return base->xOpen(base, name, file, flags, outFlags);
}

} // namespace

const char *FileLayer()
{
    static std::once_flag once;
    std::call_once(once, [] {
        base = sqlite3_vfs_find(nullptr);
        if (base == nullptr)
            return;
        shim = *base;
        shim.zName = "nnotes-keep-logs";
        shim.pNext = nullptr;
        shim.xOpen = OpenKeepingLogs;
        if (sqlite3_vfs_register(&shim, 0) != SQLITE_OK)
            base = nullptr;
    });
    return base != nullptr ? shim.zName : nullptr;
}

} // namespace nn::sqlite
