/*
 * admin.cpp - the administration calls of nnotes_admin.h.
 */
#include <string.h>

#include "core/handles.h"
#include "core/notes.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/stores.h"
#include "core/values.h"
#include "nnotes_admin.h"

using namespace nn;

namespace
{

// A value with one bit set shares no bit with itself minus one: 4 & 3 is 0 and passes, 5 & 4 is 4
// and fails. Zero would pass that test too, so it is refused first, and the last test refuses a
// bit outside NOTE_CLASS_ALL.
bool OneClassBit(uint16_t noteClass)
{
    return noteClass != 0 && (noteClass & (noteClass - 1)) == 0 &&
           (noteClass & ~NOTE_CLASS_ALL) == 0;
}

/* What an admin call on a database named by server and file starts from:
 * the names as UTF-8 (held here when converted), checked, and the data
 * directory.  Lives on the caller's stack: server and file may view the
 * holds. */
struct Named {
    // Because the views may point into the holds, a filled Named must not be copied or moved: a
    // short string keeps its bytes inside the object, and the views would stay on the old one.
    std::string serverHold, fileHold, dataDir;
    std::string_view server, file;
};

/* Fills *named for `server` and `file` as the caller passed them; the
 * data directory comes first, so that a call without one says so whatever
 * the names. */
Status NameDatabase(const char *server, const char *file, Named *named)
{
    // From here the parameters may point into the holds, so the views that CheckNames sets can
    // outlive this function only together with *named.
    server = CallerName(server, &named->serverHold);
    file = CallerName(file, &named->fileHold);
    Status status = DataDirectory(&named->dataDir);
    if (status != NOERROR)
        return status;
    return CheckNames(server, file, &named->server, &named->file);
}

/* Counts the notes of a scan (NnCountChanges). */
class CountSink final : public ScanSink
{
  public:
    uint32_t count = 0;

    // Looks at nothing in the note, which is why NnCountChanges can ask the scan for no items.
    Status OnNote(const NoteView &) override
    {
        count++;
        return NOERROR;
    }
};

// Turns each note of a scan into the public structs and hands them to the caller's callback. The
// item array is reused for the next note, so a callback that wants to keep items has to copy them.
class AdminSink final : public ScanSink
{
  public:
    AdminSink(NnScanProc callback, void *param) : callback_(callback), param_(param) {}

    Status OnNote(const NoteView &note) override
    {
        // Resizing keeps the vector's capacity, so a long scan allocates again only when a note
        // has more items than the ones before it.
        items_.resize(note.itemCount);
        for (uint32_t i = 0; i < note.itemCount; i++) {
            const ItemView &v = note.items[i];
            // The public name length has 16 bits. A longer one is capped rather than cast
            // directly: 70000 becomes 65535, where the bare cast would wrap to 4464.
            items_[i] = {
                v.name,        v.value,
                v.valueLength, static_cast<uint16_t>(v.nameLength > 0xffff ? 0xffff : v.nameLength),
                v.type,        static_cast<uint8_t>(v.summary ? 1 : 0)};
        }
        NnNoteInfo info;
        memset(&info, 0, sizeof info);
        info.noteId = note.id;
        info.noteClass = note.noteClass;
        info.itemCount = note.itemCount;
        info.sequence = note.sequence;
        info.modified.micros = note.modified;
        info.flags = note.deleted ? NN_NOTE_DELETED : 0;
        // The callback's status becomes the sink's own, so the scan sees whatever the callback
        // returned.
        return callback_(param_, &info, items_.data(), note.itemCount);
    }

  private:
    NnScanProc callback_;
    void *param_;
    std::vector<NnItemInfo> items_;
};

} // namespace

extern "C" {

Status NNOTES_CALL NnCreateDatabase(const char *server, const char *file)
{
    return Guarded([&]() -> Status {
        Named named;
        Status status = NameDatabase(server, file, &named);
        if (status != NOERROR)
            return status;
        return CreateStore(named.dataDir, named.server, named.file);
    });
}

Status NNOTES_CALL NnUpgradeDatabase(const char *server, const char *file, int *upgraded)
{
    return Guarded([&]() -> Status {
        // Cleared before anything can fail, so the caller reads 0 after an early error. A null
        // pointer is refused only after the names, so a missing data directory or a bad name is
        // reported ahead of it.
        if (upgraded != nullptr)
            *upgraded = 0;
        Named named;
        Status status = NameDatabase(server, file, &named);
        if (status != NOERROR)
            return status;
        if (upgraded == nullptr)
            return ERR_BAD_ARGUMENT;
        bool changed = false;
        status = UpgradeStore(named.dataDir, named.server, named.file, &changed);
        *upgraded = changed ? 1 : 0;
        return status;
    });
}

Status NNOTES_CALL NnDatabaseFile(const char *server, const char *file, char *buffer, uint32_t size)
{
    return Guarded([&]() -> Status {
        // A failed call leaves an empty string rather than old bytes. With size 0 there is no byte
        // to write, and the length check below refuses that size for every path.
        if (buffer != nullptr && size > 0)
            buffer[0] = '\0';
        Named named;
        Status status = NameDatabase(server, file, &named);
        if (status != NOERROR)
            return status;
        if (buffer == nullptr)
            return ERR_BAD_ARGUMENT;
        std::string path;
        if ((status = LocateStore(named.dataDir, named.server, named.file, &path)) != NOERROR)
            return status;
        // Converted before it is measured, since the size that must fit is that of the caller's
        // form of the path.
        path = ToCallerName(path);
        // Equality is refused because the terminator needs a byte too: a path of 20 bytes takes a
        // size of 21. The path is never cut short.
        if (path.size() >= size)
            return ERR_BAD_ARGUMENT;
        memcpy(buffer, path.c_str(), path.size() + 1);
        return NOERROR;
    });
}

Status NNOTES_CALL NnBatchBegin(DbHandle db)
{
    return OnDatabase(db, [&](std::shared_ptr<Database> &database) -> Status {
        Status status = NOERROR;
        std::lock_guard<std::mutex> lock(database->mutex);
        // The batch is noted only once the store has begun it, and under the same lock, so no
        // other call that takes this mutex comes between the two.
        if ((status = database->store->BeginBatch()) == NOERROR)
            BatchBegun(database.get());
        return status;
    });
}

Status NNOTES_CALL NnBatchEnd(DbHandle db, int commit)
{
    return OnDatabase(db, [&](std::shared_ptr<Database> &database) -> Status {
        std::lock_guard<std::mutex> lock(database->mutex);
        Status status = database->store->EndBatch(commit != 0);
        // Called even when EndBatch fails, and then with false: a commit that failed is recorded
        // like a batch that was given up, not like one that was written.
        BatchEnded(database.get(), commit != 0 && status == NOERROR);
        return status;
    });
}

Status NNOTES_CALL NnNoteCreate(DbHandle db, uint16_t noteClass, NoteHandle *note)
{
    // Done before the handle is looked up, so a bad database handle leaves 0 here as well.
    if (note != nullptr)
        *note = 0;
    return OnDatabase(db, [&](std::shared_ptr<Database> &database) -> Status {
        Status status = NOERROR;
        if (note == nullptr || !OneClassBit(noteClass))
            return ERR_BAD_ARGUMENT;
        auto open = std::make_shared<OpenNote>();
        // The open note takes over this reference and keeps the Database object alive for as long
        // as it holds it. `database` is empty from here on and must not be used below.
        open->db = std::move(database);
        open->dbHandle = db;
        open->note.noteClass = noteClass;
        NoteHandle handle = 0;
        if ((status = AddNote(std::move(open), &handle)) != NOERROR)
            return status;
        *note = handle;
        return NOERROR;
    });
}

Status NNOTES_CALL NnNoteDelete(DbHandle db, NoteId id)
{
    return OnDatabase(db, [&](std::shared_ptr<Database> &database) -> Status {
        Status status = NOERROR;
        // IDs run from 1 to 0x7fffffff. Zero and anything with the top bit set are answered as a
        // missing note without asking the store.
        if (id == 0 || id >= 0x80000000u)
            return static_cast<Status>(ERR_NOTE_MISSING | STS_SERVER);
        std::lock_guard<std::mutex> lock(database->mutex);
        if ((status = database->store->Delete(id, 0)) == NOERROR)
            NoteWritten(database.get(), id, false);
        return status;
    });
}

Status NNOTES_CALL NnNoteGetInfo(NoteHandle note, NnNoteInfo *info)
{
    return OnNote(note, [&](std::shared_ptr<OpenNote> &open) -> Status {
        if (info == nullptr)
            return ERR_BAD_ARGUMENT;
        std::lock_guard<std::mutex> lock(open->mutex);
        // The order is the note's mutex first, then the database's. Code that needs both has to
        // keep to it, or two threads can each wait for the other.
        std::lock_guard<std::mutex> dbLock(open->db->mutex); // the end of a batch may change them
        // Clears flags as well, which nothing below sets.
        memset(info, 0, sizeof *info);
        info->noteId = open->note.id;
        info->noteClass = open->note.noteClass;
        info->itemCount = static_cast<uint32_t>(open->note.items.size());
        info->sequence = open->note.sequence;
        info->modified.micros = open->note.modified;
        return NOERROR;
    });
}

Status NNOTES_CALL NnItemGet(NoteHandle note, uint32_t index, NnItemInfo *item)
{
    return OnNote(note, [&](std::shared_ptr<OpenNote> &open) -> Status {
        if (item == nullptr)
            return ERR_BAD_ARGUMENT;
        std::lock_guard<std::mutex> lock(open->mutex);
        // Indexes start at 0 and end below the itemCount of NnNoteGetInfo: with 3 items, index 3
        // gives ERR_ITEM_MISSING.
        if (index >= open->note.items.size())
            return ERR_ITEM_MISSING;
        const Item &i = open->note.items[index];
        // Name and value are pointers into the note's own strings, not copies, and the lock ends
        // with this call. A later NnItemSet or NnItemDelete on the note can leave them dangling.
        item->name = i.name.data();
        item->nameLength = static_cast<uint16_t>(i.name.size() > 0xffff ? 0xffff : i.name.size());
        item->value = i.value.data();
        item->valueLength = static_cast<uint32_t>(i.value.size());
        item->type = i.type;
        item->summary = i.summary ? 1 : 0;
        return NOERROR;
    });
}

Status NNOTES_CALL NnItemSet(NoteHandle note, const char *itemName, uint16_t type,
                             const void *value, uint32_t length, int summary)
{
    return OnNote(note, [&](std::shared_ptr<OpenNote> &open) -> Status {
        if (itemName == nullptr)
            return ERR_BAD_ARGUMENT;
        size_t nameLength = 0;
        if (!ValidItemName(itemName, &nameLength))
            return ERR_BAD_ITEM_NAME;
        if (length > MAXTEXTVALUE)
            return ERR_VALUE_TOO_LONG;
        // A null value is accepted with length 0 and stores an empty value.
        if (value == nullptr && length > 0)
            return ERR_BAD_ARGUMENT;
        const unsigned char *bytes = static_cast<const unsigned char *>(value);
        if (!ValidValue(type, bytes, length))
            return ERR_BAD_ARGUMENT;
        Item item;
        item.name.assign(itemName, nameLength);
        item.type = type;
        item.summary = summary != 0;
        if (length > 0)
            item.value.assign(reinterpret_cast<const char *>(bytes), length);
        // The item is checked and built before the lock, so a refused call leaves the note
        // untouched and the lock covers only the change itself. The change is made to the open
        // note; the store is not called here.
        std::lock_guard<std::mutex> lock(open->mutex);
        SetItem(&open->note, std::move(item));
        return NOERROR;
    });
}

Status NNOTES_CALL NnItemDelete(NoteHandle note, const char *itemName)
{
    return OnNote(note, [&](std::shared_ptr<OpenNote> &open) -> Status {
        if (itemName == nullptr)
            return ERR_BAD_ARGUMENT;
        size_t nameLength = 0;
        if (!ValidItemName(itemName, &nameLength))
            return ERR_BAD_ITEM_NAME;
        std::lock_guard<std::mutex> lock(open->mutex);
        // RemoveItems returns how many items it took out, so deleting a name the note does not
        // have is an error, not a silent success.
        if (RemoveItems(&open->note, std::string_view(itemName, nameLength)) == 0)
            return ERR_ITEM_MISSING;
        return NOERROR;
    });
}

namespace
{

/* Hands the notes of `request` to `callback` as NnScanNotes and
 * NnScanChanges do; *snapshot is the stamp of the snapshot they came from. */
Status ScanForAdmin(DbHandle db, ScanRequest request, NnScanProc callback, void *param,
                    int64_t *snapshot)
{
    // The database's mutex is not taken here. It is not recursive, so a callback that called
    // NnNoteDelete on the same database would otherwise block on itself.
    return OnDatabase(db, [&](std::shared_ptr<Database> &database) -> Status {
        if (callback == nullptr)
            return ERR_BAD_ARGUMENT;
        request.items = ScanItems::All;
        AdminSink sink(callback, param);
        return database->store->Scan(request, sink, snapshot);
    });
}

} // namespace

Status NNOTES_CALL NnScanNotes(DbHandle db, uint16_t noteClassMask, NnScanProc callback,
                               void *param)
{
    ScanRequest request;
    request.classMask = noteClassMask;
    // Scan needs a place for the stamp; this call has no use for it and drops it.
    int64_t snapshot = 0;
    return ScanForAdmin(db, request, callback, param, &snapshot);
}

Status NNOTES_CALL NnScanChanges(DbHandle db, uint16_t noteClassMask, const TimeStamp *since,
                                 NnScanProc callback, void *param, TimeStamp *until)
{
    ScanRequest request;
    request.classMask = noteClassMask;
    // A null, zero or negative stamp all become 0. The value is copied here, so `since` and
    // `until` may be the same variable.
    request.since = since != nullptr && since->micros > 0 ? since->micros : 0;
    request.deleted = true;
    int64_t snapshot = 0;
    Status status = ScanForAdmin(db, request, callback, param, &snapshot);
    // Written only on success: after a failed scan the caller's stamp is unchanged, and the same
    // range can be asked for again.
    if (status == NOERROR && until != nullptr)
        until->micros = snapshot;
    return status;
}

Status NNOTES_CALL NnCountChanges(DbHandle db, uint16_t noteClassMask, const TimeStamp *since,
                                  uint32_t *count)
{
    if (count == nullptr)
        return ERR_BAD_ARGUMENT;
    *count = 0;
    ScanRequest request;
    request.classMask = noteClassMask;
    request.since = since != nullptr && since->micros > 0 ? since->micros : 0;
    request.deleted = true;
    request.items = ScanItems::None;
    return OnDatabase(db, [&](std::shared_ptr<Database> &database) -> Status {
        CountSink sink;
        int64_t snapshot = 0;
        // The count is handed over whatever the status, so after a failure it holds only the notes
        // seen up to then.
        Status status = database->store->Scan(request, sink, &snapshot);
        *count = sink.count;
        return status;
    });
}

Status NNOTES_CALL NnWaitForChange(DbHandle db, uint32_t timeoutMillis, int *changed)
{
    if (changed == nullptr)
        return ERR_BAD_ARGUMENT;
    *changed = 0;
    return OnDatabase(db, [&](std::shared_ptr<Database> &database) -> Status {
        // No lock of the database: a wait may last, and the handle's other
        // calls go on meanwhile (the store keeps its watch to itself).
        bool seen = false;
        // A wait that ends without a change leaves `seen` false, so the caller tells the two apart
        // by *changed and not by the status.
        Status status = database->store->WaitForChange(timeoutMillis, &seen);
        *changed = seen ? 1 : 0;
        return status;
    });
}

Status NNOTES_CALL NnDatabaseCreated(DbHandle db, TimeStamp *created)
{
    return OnDatabase(db, [&](std::shared_ptr<Database> &database) -> Status {
        if (created == nullptr)
            return ERR_BAD_ARGUMENT;
        int64_t micros = 0;
        std::lock_guard<std::mutex> lock(database->mutex);
        Status status = database->store->Created(&micros);
        // A failed call gives 0, not whatever the store may have left in `micros`.
        created->micros = status == NOERROR ? micros : 0;
        return status;
    });
}

} // extern "C"
