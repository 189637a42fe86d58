/*
 * handles.cpp - initialisation, termination and the handle table.
 */
#include "core/handles.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "core/settings.h"

namespace nn
{

namespace
{

// Counts database and note handles together. The cap also guarantees that the search for a free
// number in Add ends, since far fewer numbers are taken than 32 bits can hold.
constexpr size_t kMaxHandles = 65536;

// One of the two is set and the other null, which is how a lookup tells the kinds apart. The
// table's reference is one among several: a call already running on the object holds its own, so
// removing the entry does not pull the object from under it.
struct Entry {
    std::shared_ptr<Database> db;   /* set for a database handle */
    std::shared_ptr<OpenNote> note; /* set for a note handle */
};

struct Library {
    std::mutex mutex;
    int initCount = 0;
    std::string dataDir;
    int dataSource = 0; /* where dataDir came from: NN_DATA_FROM_... */
    std::unordered_map<uint32_t, Entry> handles;
    uint32_t next = 1;
};

/* Never destroyed, so that a call made while the process exits still finds it. */
Library &Lib()
{
    // A function-local static is initialised once even when the first calls arrive on several
    // threads at the same time.
    static Library *library = new Library;
    return *library;
}

/* Caller holds the table lock. */
Status Add(Entry entry, uint32_t *handle)
{
    Library &lib = Lib();
    // A call that was already running when the last NotesTerminate emptied the table must not put
    // a new entry in it afterwards.
    if (lib.initCount == 0)
        return ERR_NOT_INITIALISED;
    if (lib.handles.size() >= kMaxHandles)
        return ERR_TOO_MANY_HANDLES;
    // Matters only once the counter has wrapped: after 4294967295 is given out, next becomes 0, is
    // moved on to 1, and goes past 1 too if that handle is still open. 0 is never given out.
    while (lib.next == 0 || lib.handles.count(lib.next) != 0)
        lib.next++;
    *handle = lib.next++;
    lib.handles.emplace(*handle, std::move(entry));
    return NOERROR;
}

} // namespace

Status DataDirectory(std::string *dataDir, int *source)
{
    Library &lib = Lib();
    std::lock_guard<std::mutex> lock(lib.mutex);
    if (lib.initCount == 0)
        return ERR_NOT_INITIALISED;
    *dataDir = lib.dataDir;
    if (source != nullptr)
        *source = lib.dataSource;
    return NOERROR;
}

/* The live entry of `handle`, under the table's lock: ERR_NOT_INITIALISED
 * or ERR_BAD_HANDLE when there is none. */
static Status FindEntry(uint32_t handle, Entry *entry)
{
    Library &lib = Lib();
    std::lock_guard<std::mutex> lock(lib.mutex);
    if (lib.initCount == 0)
        return ERR_NOT_INITIALISED;
    // The entry is copied out while the lock is held, so the caller's reference stays good after
    // another thread closes the handle.
    auto it = lib.handles.find(handle);
    if (it == lib.handles.end())
        return ERR_BAD_HANDLE;
    *entry = it->second;
    return NOERROR;
}

Status FindDatabase(DbHandle handle, std::shared_ptr<Database> *db)
{
    Entry entry;
    Status status = FindEntry(handle, &entry);
    // A live handle of the other kind is refused like an unknown one, and *db is left untouched.
    if (status == NOERROR && entry.db == nullptr)
        status = ERR_BAD_HANDLE;
    if (status == NOERROR)
        *db = std::move(entry.db);
    return status;
}

Status FindNote(NoteHandle handle, std::shared_ptr<OpenNote> *note)
{
    Entry entry;
    Status status = FindEntry(handle, &entry);
    if (status == NOERROR && entry.note == nullptr)
        status = ERR_BAD_HANDLE;
    if (status == NOERROR)
        *note = std::move(entry.note);
    return status;
}

Status AddDatabase(std::shared_ptr<Database> db, DbHandle *handle)
{
    std::lock_guard<std::mutex> lock(Lib().mutex);
    return Add({std::move(db), nullptr}, handle);
}

Status AddNote(std::shared_ptr<OpenNote> note, NoteHandle *handle)
{
    std::lock_guard<std::mutex> lock(Lib().mutex);
    return Add({nullptr, std::move(note)}, handle);
}

Status RemoveDatabase(DbHandle handle)
{
    Library &lib = Lib();
    std::vector<Entry> closed; // destroyed after the lock is released
    {
        std::lock_guard<std::mutex> lock(lib.mutex);
        if (lib.initCount == 0)
            return ERR_NOT_INITIALISED;
        auto it = lib.handles.find(handle);
        if (it == lib.handles.end() || it->second.db == nullptr)
            return ERR_BAD_HANDLE;
        closed.push_back(std::move(it->second));
        lib.handles.erase(it);
        // Open notes are found by walking the whole table. Each may hold a reference to the
        // database as well, so the store lives until the last of them, or a call still using it,
        // lets go.
        for (auto n = lib.handles.begin(); n != lib.handles.end();) {
            if (n->second.note != nullptr && n->second.note->dbHandle == handle) {
                closed.push_back(std::move(n->second));
                n = lib.handles.erase(n);
            } else {
                ++n;
            }
        }
    }
    return NOERROR;
}

Status RemoveNote(NoteHandle handle)
{
    Library &lib = Lib();
    Entry closed;
    {
        std::lock_guard<std::mutex> lock(lib.mutex);
        if (lib.initCount == 0)
            return ERR_NOT_INITIALISED;
        auto it = lib.handles.find(handle);
        if (it == lib.handles.end() || it->second.note == nullptr)
            return ERR_BAD_HANDLE;
        closed = std::move(it->second);
        lib.handles.erase(it);
    }
    return NOERROR;
}

namespace
{

/* Drops the entries of notes closed since, once the lists have grown, so
 * that a long batch over notes opened and closed one by one stays small. */
void Prune(BatchNotes *b)
{
    // With 64 entries of which 50 are still open, the next pruning waits for 100; with 10 open it
    // waits for 64 again. Doubling keeps the cost per added note small even when nothing can be
    // dropped.
    if (b->saved.size() + b->readBack.size() < b->pruneAt)
        return;
    std::erase_if(b->saved, [](const BatchNotes::Saved &s) { return s.note.expired(); });
    std::erase_if(b->readBack, [](const std::weak_ptr<OpenNote> &n) { return n.expired(); });
    b->pruneAt = std::max<size_t>(64, 2 * (b->saved.size() + b->readBack.size()));
}

// With firstNew 120 and 7 in written, the IDs 7, 120 and 125 count as written by the batch, and
// 119 does not.
bool Written(const BatchNotes &b, NoteId id)
{
    return (b.firstNew != 0 && id >= b.firstNew) || b.written.count(id) != 0;
}

} // namespace

void BatchBegun(Database *db)
{
    BatchNotes &b = db->batch;
    b.active = true;
    // A new serial outdates the marks earlier batches left in open notes without visiting them. It
    // is at least 1 from here on, so the 0 a fresh note carries matches no batch.
    b.serial++;
    b.saved.clear();
    b.readBack.clear();
    b.written.clear();
    b.firstNew = 0;
    b.pruneAt = 64;
}

void NoteOpened(Database *db, const std::shared_ptr<OpenNote> &note)
{
    BatchNotes &b = db->batch;
    if (!b.active || !Written(b, note->note.id))
        return;
    note->readFromBatch = b.serial;
    Prune(&b);
    b.readBack.push_back(note);
}

// Must run before the save changes the note's ID, sequence or time. Later saves in the same batch
// are skipped, since by then the note holds values the batch itself produced. The weak reference
// does not keep a closed note alive.
void NoteSaving(Database *db, const std::shared_ptr<OpenNote> &note)
{
    BatchNotes &b = db->batch;
    if (!b.active || note->savedInBatch == b.serial)
        return;
    note->savedInBatch = b.serial;
    Prune(&b);
    const Note &n = note->note;
    b.saved.push_back({note, n.id, n.sequence, n.modified});
}

void NoteWritten(Database *db, NoteId id, bool created)
{
    BatchNotes &b = db->batch;
    if (!b.active)
        return;
    // Only the first created ID is kept, as later ones are higher and fall in the range Written
    // tests.
    if (!created)
        b.written.insert(id);
    else if (b.firstNew == 0)
        b.firstNew = id;
}

void BatchEnded(Database *db, bool committed)
{
    BatchNotes &b = db->batch;
    // After a commit the open notes are already right, so only the bookkeeping is cleared.
    // Otherwise the ID, sequence and time go back, while the items stay as the caller last edited
    // them.
    if (!committed) {
        for (const BatchNotes::Saved &s : b.saved)
            if (std::shared_ptr<OpenNote> n = s.note.lock()) {
                if (n->readFromBatch == b.serial)
                    continue; // stale below: what it had before was the batch's too
                n->note.id = s.id;
                n->note.sequence = s.sequence;
                n->note.modified = s.modified;
            }
        for (const std::weak_ptr<OpenNote> &w : b.readBack)
            if (std::shared_ptr<OpenNote> n = w.lock())
                n->stale = true;
    }
    b.active = false;
    b.saved.clear();
    b.readBack.clear();
    b.written.clear();
    b.firstNew = 0;
}

} // namespace nn

using namespace nn;

/* Initialisation counts: each successful NotesInitExtended needs its own
 * NotesTerminate, and the last one closes every handle still open.  The data
 * directory is settled by the first initialisation. */
extern "C" Status NNOTES_CALL NotesInitExtended(int, char **)
{
    return Guarded([&]() -> Status {
        Library &lib = Lib();
        std::lock_guard<std::mutex> lock(lib.mutex);
        if (lib.initCount == 0)
            lib.dataDir = ResolveDataDirectory(&lib.dataSource);
        // Counted only after the directory is resolved: if that throws, Guarded returns an error
        // status and the library stays uninitialised.
        lib.initCount++;
        return NOERROR;
    });
}

extern "C" Status NNOTES_CALL NotesTerminate(void)
{
    return Guarded([&]() -> Status {
        Library &lib = Lib();
        std::unordered_map<uint32_t, Entry> closed;
        {
            std::lock_guard<std::mutex> lock(lib.mutex);
            if (lib.initCount == 0)
                return NOERROR;
            // Swapped out under the lock and destroyed after it is released. The handle counter is
            // not reset, so handles from before stay invalid after a new initialisation.
            if (--lib.initCount == 0)
                closed.swap(lib.handles);
        }
        return NOERROR;
    });
}
