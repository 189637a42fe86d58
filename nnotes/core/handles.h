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
#include <unordered_set>
#include <vector>

#include "core/store.h"
#include "nnotes.h"

namespace nn
{

struct OpenNote;

/* What a batch changed in the open notes, to be undone when it does not
 * commit: the note as it was before its first save in the batch, and the
 * notes opened on a version the batch itself wrote. */
struct BatchNotes {
    struct Saved {
        std::weak_ptr<OpenNote> note;
        NoteId id;
        uint64_t sequence;
        int64_t modified;
    };
    bool active = false;
    uint64_t serial = 0; /* counts the batches begun on the database */
    std::vector<Saved> saved;
    std::vector<std::weak_ptr<OpenNote>> readBack;
    /* The notes the batch wrote: those that were there before it, and every
     * ID from the first it gave a new note (IDs are given in order). */
    std::unordered_set<NoteId> written;
    NoteId firstNew = 0;
    size_t pruneAt = 64; /* drop the closed notes from the lists at this size */
};

struct Database {
    std::mutex mutex; /* one call at a time on the store's write connection */
    std::unique_ptr<Store> store;
    BatchNotes batch; /* under mutex */
};

struct OpenNote {
    std::mutex mutex; /* taken before the database's, never after */
    std::shared_ptr<Database> db;
    DbHandle dbHandle = 0;
    /* The items are under `mutex`; note.id, sequence and modified, and the
     * fields below, under db->mutex as well, since the end of a batch puts
     * them back while holding that lock alone. */
    Note note;
    uint64_t savedInBatch = 0;  /* the batch whose first save of it is kept in saved */
    uint64_t readFromBatch = 0; /* the batch whose own write it was opened on */
    bool stale = false;         /* holds a version a batch wrote and then dropped */
};

/* Bookkeeping of the open notes a batch touches; the caller holds db->mutex
 * (and, for the note calls, the note's mutex). */
void BatchBegun(Database *db);
void NoteOpened(Database *db, const std::shared_ptr<OpenNote> &note);
void NoteSaving(Database *db, const std::shared_ptr<OpenNote> &note);
void NoteWritten(Database *db, NoteId id, bool created);
/* After the batch ended: when it did not commit, puts every note saved in it
 * back as it was before, and makes those opened on its writes stale. */
void BatchEnded(Database *db, bool committed);

/* The data directory the library settled on at initialisation, and where
 * it came from (NN_DATA_FROM_..., when `source` is not null), or the status
 * the caller gets when it is not initialised. */
Status DataDirectory(std::string *dataDir, int *source = nullptr);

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

/* Runs `body` guarded, with the object `find` gives for `handle`; a
 * handle that is not a live one of that kind gives find's status and `body`
 * does not run.  Through OnDatabase and OnNote. */
template <typename Object, typename Handle, typename Body>
Status OnHandle(Handle handle, Status (*find)(Handle, std::shared_ptr<Object> *),
                Body body) noexcept
{
    return Guarded([&]() -> Status {
        std::shared_ptr<Object> object;
        Status status = find(handle, &object);
        if (status != NOERROR)
            return status;
        return body(object);
    });
}

/* For example:
 *   return OnDatabase(db, [&](std::shared_ptr<Database> &database) { ... });
 * `body` may take the reference over (a new note keeps its database). */
template <typename Body> Status OnDatabase(DbHandle handle, Body body) noexcept
{
    return OnHandle<Database>(handle, FindDatabase, body);
}

template <typename Body> Status OnNote(NoteHandle handle, Body body) noexcept
{
    return OnHandle<OpenNote>(handle, FindNote, body);
}

} // namespace nn

#endif
