/*
 * handles.h - the library's state: whether it is initialised, and the table
 * that turns the small numbers callers hold into open databases and notes.
 *
 * Handle numbers count up from 1 and are not given out twice while the
 * process lives (until the 32-bit counter wraps), so a closed handle stays
 * invalid even after other handles were opened.  Database and note handles
 * share the numbering, so one kind passed as the other fails too.
 *
 * The table is guarded by one mutex.  An operation takes a shared reference
 * to the object and works without the table lock; each database and note has
 * its own lock for its own state.  Closing a database closes its notes too.
 */
#ifndef NNOTES_HANDLES_H
#define NNOTES_HANDLES_H

#include <memory>
#include <mutex>
#include <string>

#include "nnotes.h"
#include "store.h"

namespace nn
{

struct Database {
    std::mutex mutex; /* one call at a time on the store's write connection */
    std::unique_ptr<Store> store;
};

struct OpenNote {
    std::mutex mutex; /* taken before the database's, never after */
    std::shared_ptr<Database> db;
    DbHandle dbHandle = 0;
    Note note;
};

/* The data directory the library settled on at initialisation, or the
 * status the caller gets when it is not initialised. */
Status DataDirectory(std::string *dataDir);

Status FindDatabase(DbHandle handle, std::shared_ptr<Database> *db);
Status FindNote(NoteHandle handle, std::shared_ptr<OpenNote> *note);

Status AddDatabase(std::shared_ptr<Database> db, DbHandle *handle);
Status AddNote(std::shared_ptr<OpenNote> note, NoteHandle *handle);

Status RemoveDatabase(DbHandle handle);
Status RemoveNote(NoteHandle handle);

/* Runs `body`, turning an exception into a status: nothing the library does
 * may throw across its C functions. */
template <typename Body> Status Guarded(Body body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return ERR_NO_MEMORY;
    } catch (...) {
        return ERR_IO;
    }
}

} // namespace nn

#endif
