/*
 * handles.cpp - initialisation, termination and the handle table.
 */
#include "handles.h"

#include <unordered_map>
#include <vector>

#include "engine.h"

namespace nn
{

namespace
{

constexpr size_t kMaxHandles = 65536;

// One of the two pointers is set and the other is null; the lookups rely on that to refuse a
// handle of the wrong kind.
struct Entry {
    std::shared_ptr<Database> db;   /* set for a database handle */
    std::shared_ptr<OpenNote> note; /* set for a note handle */
};

// The mutex guards every other field. While initCount is 0 the table takes no entries and lookups
// fail.
struct Library {
    std::mutex mutex;
    int initCount = 0;
    std::string dataDir;
    std::unordered_map<uint32_t, Entry> handles;
    uint32_t next = 1;
};

/* Never destroyed, so that a call made while the process exits still finds it. */
Library &Lib()
{
    static Library *library = new Library;
    return *library;
}

/* Caller holds the table lock. */
Status Add(Entry entry, uint32_t *handle)
{
    Library &lib = Lib();
    if (lib.initCount == 0)
        return ERR_NOT_INITIALISED;
    if (lib.handles.size() >= kMaxHandles)
        return ERR_TOO_MANY_HANDLES;
    // Numbers go upwards and are reused only after the 32-bit counter wraps, so a closed handle is
    // refused for a long time rather than naming something new. After a wrap, 0 is skipped, as are
    // numbers still in use; the limit on handles guarantees that a free one is found.
    while (lib.next == 0 || lib.handles.count(lib.next) != 0)
        lib.next++;
    *handle = lib.next++;
    lib.handles.emplace(*handle, std::move(entry));
    return NOERROR;
}

} // namespace

// The string is copied under the lock, because a first initialisation after a full termination
// assigns it again.
Status DataDirectory(std::string *dataDir)
{
    Library &lib = Lib();
    std::lock_guard<std::mutex> lock(lib.mutex);
    if (lib.initCount == 0)
        return ERR_NOT_INITIALISED;
    *dataDir = lib.dataDir;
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
    // The caller gets a copy of the entry, whose shared pointer keeps the object alive after the
    // lock is released, even if another thread closes the handle meanwhile.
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
    // A note's handle is in the table but has no database, so it is refused like an unknown one.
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
        // Checked before anything is moved, so a wrong handle leaves the table as it was.
        if (it == lib.handles.end() || it->second.db == nullptr)
            return ERR_BAD_HANDLE;
        closed.push_back(std::move(it->second));
        lib.handles.erase(it);
        // Notes opened through this handle go with it. With database 1 holding notes 2 and 3, and
        // database 4 holding note 5, removing 1 erases 1, 2 and 3 only. Notes are matched by
        // handle, so another handle to the same database keeps its own.
        for (auto n = lib.handles.begin(); n != lib.handles.end();) {
            if (n->second.note != nullptr && n->second.note->dbHandle == handle) {
                closed.push_back(std::move(n->second));
                // erase returns the next entry; stepping from the erased one would be invalid.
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
    // Declared outside the locked block, so that the note, if this was its last reference, is
    // destroyed after the lock is released.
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

} // namespace nn

using namespace nn;

/* Initialisation counts: each successful NotesInitExtended needs its own
 * NotesTerminate, and the last one closes every handle still open.  The data
 * directory is settled by the first initialisation. */
extern "C" Status NotesInitExtended(int, char **)
{
    return Guarded([&]() -> Status {
        Library &lib = Lib();
        std::lock_guard<std::mutex> lock(lib.mutex);
        // The count rises only after the directory is settled: if resolving it throws, the library
        // stays uninitialised.
        if (lib.initCount == 0)
            lib.dataDir = ResolveDataDirectory();
        lib.initCount++;
        return NOERROR;
    });
}

extern "C" Status NotesTerminate(void)
{
    return Guarded([&]() -> Status {
        Library &lib = Lib();
        // Outlives the lock below, so the objects are destroyed without holding it.
        std::unordered_map<uint32_t, Entry> closed;
        {
            std::lock_guard<std::mutex> lock(lib.mutex);
            // A call too many is no error and must not take the count below 0.
            if (lib.initCount == 0)
                return NOERROR;
            // After two initialisations the first call only lowers the count to 1; the second
            // empties the table in one swap. The handle counter is not reset, so old handles do
            // not match new objects after a restart.
            if (--lib.initCount == 0)
                closed.swap(lib.handles);
        }
        return NOERROR;
    });
}
