/*
 * store.h - the narrow interface between the directory API and the place
 * where directory databases are kept.
 *
 * A backend knows how to find a directory database by server and file name,
 * how to create one, and, for an open one, how to run one snapshot scan, load
 * a note, and store or delete a note when its version is still the one the
 * caller loaded.  Everything above this interface (handles, summaries, the
 * exported functions) is shared by every backend.
 *
 * Every function returns a Status as the API reports it, flags included, and
 * never throws.
 *
 * Threading: the API layer serialises Times, Load, Save, Delete, BeginBatch
 * and EndBatch of one store under its database's mutex, so a backend may keep
 * one write connection for them.  Scan runs with no lock held and may run on
 * several threads at once; its sink may re-enter the same store (Load, Save,
 * Delete, even another Scan) on the calling thread while the scan goes on, so
 * a scan must read on connections of its own.
 *
 * Stamps: a note's `modified` is its stamp, and stamps follow the order of
 * commits, so that a caller that passes a scan's snapshot time as the next
 * scan's `since` gets every note stored in between, at least once.  A
 * backend stamps each save and delete while it holds the database's write
 * lock (a batch holds it from BeginBatch to EndBatch): the clock's
 * microseconds, or one more than the last stamp the database recorded when
 * the clock is not past it, and records that stamp as the last in the same
 * transaction.  A scan reads the last recorded stamp inside its own
 * snapshot and gives it as the snapshot time.  A store that commits after a
 * snapshot took the lock after every store the snapshot holds had released
 * it, so its stamp is higher.  SQLite: the write lock is BEGIN IMMEDIATE,
 * and the last stamp is the later of the data_modified and
 * nondata_modified meta rows.  PostgreSQL: every writing transaction first
 * takes the one row that holds the last stamp with SELECT ... FOR UPDATE
 * (held to its commit, so writers stamp in commit order) and updates it;
 * a scan reads that row in its REPEATABLE READ snapshot.
 *
 * Backends: the calls of stores.h go to the record of the backend that
 * serves the data location (backend.h), which a backend gives with one line
 * in the registry (backend.cpp); the SQLite backend (sqlite/) takes every
 * location that no other backend claims.  What a backend may call in the
 * core is host.h.
 */
#ifndef NNOTES_STORE_H
#define NNOTES_STORE_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nnotes.h"

namespace nn
{

/* One item of a note, its value encoded as nnotes.h gives for its type. */
struct Item {
    std::string name;
    uint16_t type = TYPE_TEXT;
    bool summary = true;
    std::string value;
};

/* A note as loaded or about to be stored. */
struct Note {
    NoteId id = 0; /* 0: new, not stored yet */
    uint16_t noteClass = NOTE_CLASS_DOCUMENT;
    uint64_t sequence = 0; /* the version loaded; 0 for a new note */
    int64_t modified = 0;  /* microseconds, when it was last stored: its stamp */
    std::vector<Item> items;
};

/* An item as a scan delivers it; the pointers live until the sink returns. */
struct ItemView {
    const char *name;
    uint32_t nameLength;
    uint16_t type;
    bool summary;
    const unsigned char *value;
    uint32_t valueLength;
};

/* A note as a scan delivers it.  With ScanItems::Summary the note comes as
 * its finished summary buffer (`summary`, no `items`); with ScanItems::All as
 * every one of its items; with ScanItems::None as neither.  A deleted note
 * (only with ScanRequest::deleted) comes with neither, its stamp the time
 * of its deletion. */
struct NoteView {
    NoteId id;
    uint16_t noteClass;
    uint64_t sequence;
    int64_t modified;
    const ItemView *items;
    uint32_t itemCount;
    const ITEM_TABLE *summary;
    bool deleted = false;
};

enum class ScanItems { None, Summary, All };

struct ScanRequest {
    uint16_t classMask = NOTE_CLASS_ALL;
    int64_t since = 0; /* deliver only notes stamped after this; 0: all */
    ScanItems items = ScanItems::Summary;
    /* With a `since`, the notes deleted after it as well.  A backend with
     * an index on the stamps reads only the notes stamped after `since`. */
    bool deleted = false;
};

/* Receives the notes of a scan in note-ID order; a non-zero Status stops the
 * scan, which then returns it unchanged. */
class ScanSink
{
  public:
    virtual Status OnNote(const NoteView &note) = 0;

  protected:
    ~ScanSink() = default;
};

class Store
{
  public:
    virtual ~Store() = default;

    /* When documents (data) and other notes (non-data) were last stored:
     * the stamps of those stores. */
    virtual Status Times(int64_t *dataModified, int64_t *nonDataModified) = 0;

    /* Walks the live notes of the classes asked for, all seen in one
     * consistent snapshot; *snapshotTime receives the last stamp the
     * snapshot holds (see Stamps above).  The sink is called on
     * the caller's thread, in note-ID order, and may call the other
     * operations of this store while the scan runs.  A backend may read
     * ahead on threads of its own, but none of them outlives the call. */
    virtual Status Scan(const ScanRequest &request, ScanSink &sink, int64_t *snapshotTime) = 0;

    /* The note with this ID: ERR_NOTE_MISSING, ERR_NOTE_DELETED. */
    virtual Status Load(NoteId id, Note *note) = 0;

    /* Stores a note, all or nothing, durably.  A new note (id 0) gets its ID.
     * An existing one is stored only while its stored sequence is still
     * note->sequence, unless `force`.  On success note->id, sequence and
     * modified hold what was stored. */
    virtual Status Save(Note *note, bool force) = 0;

    /* Deletes a note, leaving its ID used.  sequence 0 deletes whatever
     * version is stored; any other value only that one. */
    virtual Status Delete(NoteId id, uint64_t sequence) = 0;

    /* Groups the following saves and deletes in one transaction, kept all
     * or nothing.  A save or delete refused before it writes anything (the
     * note changed since it was loaded, missing or deleted, no note ID
     * left) changes nothing and leaves the batch alive.  Any other failure
     * of a save or delete loses the batch, and so does a failure of any
     * call after which the backend no longer holds the batch's transaction
     * (SQLite rolls it back on its own after some I/O and memory errors,
     * even of a read): nothing of it is kept, every later save and delete
     * fails with that first failure and stores nothing, and EndBatch
     * returns it.  What Save puts into a note inside a batch (ID, sequence,
     * modified) holds only if the batch commits; the API layer keeps what
     * it needs to put it back. */
    virtual Status BeginBatch() = 0;
    virtual Status EndBatch(bool commit) = 0;

    /* For a copy into this database, inside a batch: stores the note as it
     * is given, its ID, class, sequence and time kept (a note of that ID
     * must not exist yet). */
    virtual Status Restore(const NoteView &)
    {
        return ERR_UNSUPPORTED;
    }
    /* For a copy, inside a batch: the next note ID becomes at least nextId
     * and the database's times those given. */
    virtual Status RestoreCounters(int64_t /*nextId*/, int64_t /*dataModified*/,
                                   int64_t /*nonDataModified*/)
    {
        return ERR_UNSUPPORTED;
    }
    /* When the database was created, which tells it apart from another of
     * the same name made after it was dropped. */
    virtual Status Created(int64_t *)
    {
        return ERR_UNSUPPORTED;
    }
    /* The ID the next new note would get: one past every ID ever used. */
    virtual Status NextFreeNoteId(int64_t *)
    {
        return ERR_UNSUPPORTED;
    }
    /* Waits up to timeoutMillis for a commit, from any connection, that
     * changed this database's notes; *changed says whether one came.  The
     * first call starts the watch, so only commits after it count; each
     * call takes every change seen since the last, a burst counting once,
     * so a call with no time to wait forgets what came so far.  Runs with
     * no lock of the API held, like Scan.  ERR_UNSUPPORTED where the
     * backend has no notice of a commit to give. */
    virtual Status WaitForChange(uint32_t /*timeoutMillis*/, bool *changed)
    {
        *changed = false;
        return ERR_UNSUPPORTED;
    }
};

/* Fills a database being created: called with it open and a batch begun
 * on it, which the creation ends. */
using FillStore = std::function<Status(Store &)>;

} // namespace nn

#endif
