/*
 * api.cpp - the directory API of nnotes.h over the store.
 *
 * Every function checks what it is given before it touches the store: the
 * library must be initialised, handles must be live and of the right kind,
 * pointers must be there and lengths within bounds.  Those checks give plain
 * statuses; what the store reports carries STS_SERVER.
 */
#include <string.h>

#include "core/handles.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/stores.h"
#include "core/summary.h"
#include "nnotes_admin.h"
#include "os/os.h"

using namespace nn;

namespace
{

/* Hands each note of a search to the caller's callback with its summary. */
class SearchSink final : public ScanSink
{
  public:
    SearchSink(SearchProc callback, void *param) : callback_(callback), param_(param) {}

    Status OnNote(const NoteView &note) override
    {
        // A stored note whose summary items do not fit is reported, not
        // handed on with some of them left out.
        if (SummaryFailed(note.summary))
            return static_cast<Status>(ERR_SUMMARY_TOO_LARGE | STS_SERVER);
        // Without summaries the callback still gets a valid, empty buffer.
        static const ITEM_TABLE kEmpty = {4, 0};
        const ITEM_TABLE *summary = note.summary != nullptr ? note.summary : &kEmpty;
        // A caller in another code page reads its names and texts in that.
        if (!os::CallerUsesUtf8() && summary != &kEmpty) {
            if (!SummaryForCaller(summary, &converted_))
                return static_cast<Status>(ERR_SUMMARY_TOO_LARGE | STS_SERVER);
            summary = reinterpret_cast<const ITEM_TABLE *>(converted_.data());
        }
        SEARCH_MATCH match;
        memset(&match, 0, sizeof match);
        match.modified.micros = note.modified;
        match.sequence = note.sequence;
        match.noteId = note.id;
        match.noteClass = note.noteClass;
        match.matchFlags = SEARCH_MATCH_FOUND; // no formula: every note matches
        match.itemCount = summary->items;
        match.summaryLength = summary->length;
        return callback_(param_, &match, summary);
    }

  private:
    SearchProc callback_;
    void *param_;
    std::string converted_; /* the summary in the caller's code page */
};

/* Why the calling thread's last BuildNetPath failed, NOERROR after one that
 * succeeded.  A failed build leaves the path empty, and a caller that opens
 * it anyway (the tools do, by their contract) is told the build's reason
 * rather than that the path is missing. */
thread_local Status lastBuildFailure = NOERROR;

} // namespace

extern "C" {

Status NNOTES_CALL BuildNetPath(const char *port, const char *server, const char *file, char *path)
{
    if (path != nullptr)
        path[0] = '\0';
    lastBuildFailure = ERR_BAD_ARGUMENT;
    if (port == nullptr || server == nullptr || file == nullptr || path == nullptr)
        return ERR_BAD_ARGUMENT;
    std::string_view s, f;
    Status status = CheckNames(server, file, &s, &f);
    if (status == ERR_PATH_TOO_LONG)
        return lastBuildFailure = status;
    if (status != NOERROR)
        return status;
    size_t serverLength = s.size(), fileLength = f.size();
    lastBuildFailure = NOERROR;
    char *p = path;
    if (serverLength > 0) {
        memcpy(p, server, serverLength);
        memcpy(p + serverLength, "!!", 2);
        p += serverLength + 2;
    }
    memcpy(p, file, fileLength);
    p[fileLength] = '\0';
    return NOERROR;
}

Status NNOTES_CALL NSFDbOpenExtended(const char *path, uint16_t options, uint32_t namesList,
                                     const TimeStamp *, DbHandle *db, TimeStamp *dataModified,
                                     TimeStamp *nonDataModified)
{
    return Guarded([&]() -> Status {
        if (db != nullptr)
            *db = 0;
        if (dataModified != nullptr)
            dataModified->micros = 0;
        if (nonDataModified != nullptr)
            nonDataModified->micros = 0;
        std::string dataDir;
        Status status = DataDirectory(&dataDir);
        if (status != NOERROR)
            return status;
        if (db == nullptr || path == nullptr)
            return ERR_BAD_ARGUMENT;
        size_t length = strnlen(path, MAXPATH);
        if (length >= MAXPATH)
            return ERR_PATH_TOO_LONG;
        if (length == 0 && lastBuildFailure != NOERROR)
            return lastBuildFailure;
        if ((options & ~DBOPEN_SHARED) != 0 || namesList != 0)
            return ERR_UNSUPPORTED;
        // The names are stored in UTF-8, and must fit as such.
        std::string hold;
        path = CallerName(path, &hold);
        if ((length = strnlen(path, MAXPATH)) >= MAXPATH)
            return ERR_PATH_TOO_LONG;
        std::string_view server, file;
        if (!ParseNetPath(std::string_view(path, length), &server, &file))
            return ERR_BAD_ARGUMENT;
        auto database = std::make_shared<Database>();
        status = OpenStore(dataDir, server, file, &database->store);
        if (status != NOERROR)
            return status;
        int64_t data = 0, nonData = 0;
        if ((status = database->store->Times(&data, &nonData)) != NOERROR)
            return status;
        DbHandle handle = 0;
        if ((status = AddDatabase(std::move(database), &handle)) != NOERROR)
            return status;
        *db = handle;
        if (dataModified != nullptr)
            dataModified->micros = data;
        if (nonDataModified != nullptr)
            nonDataModified->micros = nonData;
        return NOERROR;
    });
}

Status NNOTES_CALL CloseDatabase(DbHandle db)
{
    return Guarded([&]() -> Status { return RemoveDatabase(db); });
}

Status NNOTES_CALL NSFSearch(DbHandle db, uint32_t formula, const char *viewTitle, uint16_t flags,
                             uint16_t noteClassMask, const TimeStamp *since, SearchProc callback,
                             void *param, TimeStamp *until)
{
    return OnDatabase(db, [&](std::shared_ptr<Database> &database) -> Status {
        if (formula != 0 || viewTitle != nullptr || (flags & ~SEARCH_SUMMARY) != 0)
            return ERR_UNSUPPORTED;
        if (callback == nullptr)
            return ERR_BAD_ARGUMENT;
        ScanRequest request;
        request.classMask = noteClassMask;
        request.since = since != nullptr && since->micros > 0 ? since->micros : 0;
        request.items = (flags & SEARCH_SUMMARY) != 0 ? ScanItems::Summary : ScanItems::None;
        SearchSink sink(callback, param);
        int64_t snapshot = 0;
        // No lock is held while the scan runs: the callback may use the
        // database, or any other, through the API.
        Status status = database->store->Scan(request, sink, &snapshot);
        if (status == NOERROR && until != nullptr)
            until->micros = snapshot;
        return status;
    });
}

Status NNOTES_CALL NSFNoteOpen(DbHandle db, NoteId id, uint16_t flags, NoteHandle *note)
{
    if (note != nullptr)
        *note = 0;
    return OnDatabase(db, [&](std::shared_ptr<Database> &database) -> Status {
        Status status = NOERROR;
        if (note == nullptr)
            return ERR_BAD_ARGUMENT;
        if (flags != 0)
            return ERR_UNSUPPORTED;
        if (id == 0 || id >= 0x80000000u)
            return static_cast<Status>(ERR_NOTE_MISSING | STS_SERVER);
        auto open = std::make_shared<OpenNote>();
        {
            std::lock_guard<std::mutex> lock(database->mutex);
            status = database->store->Load(id, &open->note);
            if (status == NOERROR)
                NoteOpened(database.get(), open);
        }
        if (status != NOERROR)
            return status;
        open->db = database;
        open->dbHandle = db;
        NoteHandle handle = 0;
        if ((status = AddNote(std::move(open), &handle)) != NOERROR)
            return status;
        *note = handle;
        return NOERROR;
    });
}

Status NNOTES_CALL NSFItemSetText(NoteHandle note, const char *itemName, const char *text,
                                  uint32_t length)
{
    // A text item with the summary flag, so that searches show it.  The
    // caller's name and text are stored in UTF-8.
    // What is refused anyway goes to the checks as it is.
    if (os::CallerUsesUtf8() || itemName == nullptr || (text == nullptr && length > 0) ||
        length > MAXTEXTVALUE)
        return NnItemSet(note, itemName, TYPE_TEXT, text, length, 1);
    return Guarded([&]() -> Status {
        std::string name;
        std::string value = os::FromCaller(text, length);
        return NnItemSet(note, CallerName(itemName, &name), TYPE_TEXT, value.data(),
                         static_cast<uint32_t>(value.size()), 1);
    });
}

Status NNOTES_CALL NSFNotesUpdate(NoteHandle note, uint16_t flags)
{
    return OnNote(note, [&](std::shared_ptr<OpenNote> &open) -> Status {
        if ((flags & ~UPDATE_FORCE) != 0)
            return ERR_UNSUPPORTED;
        std::lock_guard<std::mutex> noteLock(open->mutex);
        Database *database = open->db.get();
        std::lock_guard<std::mutex> dbLock(database->mutex);
        // A version a discarded batch wrote was never stored: saving it, even
        // by force, could overwrite a version this note never saw.
        if (open->stale)
            return static_cast<Status>(ERR_NOTE_CONFLICT | STS_SERVER | STS_RETRY);
        // Every search must be able to deliver the note whole.
        if (!SummaryFits(open->note.items))
            return ERR_SUMMARY_TOO_LARGE;
        NoteSaving(database, open);
        bool created = open->note.id == 0;
        Status status = database->store->Save(&open->note, (flags & UPDATE_FORCE) != 0);
        if (status == NOERROR)
            NoteWritten(database, open->note.id, created);
        return status;
    });
}

Status NNOTES_CALL CloseNote(NoteHandle note)
{
    return Guarded([&]() -> Status { return RemoveNote(note); });
}

} // extern "C"
