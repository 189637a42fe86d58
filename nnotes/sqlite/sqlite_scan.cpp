/*
 * sqlite_scan.cpp - a scan that reads ahead on worker threads, so that
 * SQLite's part of the work, which is most of it, runs beside the caller's
 * part and is shared out.
 *
 * The note-ID range is cut into chunks of consecutive IDs, each worker on a
 * connection of its own.  A worker that is free takes the next chunk, packs
 * its notes, in ID order, into batches and queues them; the caller takes
 * chunk 0's batches, then chunk 1's, and so on, and hands each note to the
 * sink on its own thread.  A worker has a few batches and no more, so memory
 * stays the same however large the directory is.  Chunks are small rather
 * than K large ranges because with a bounded queue a worker that is far
 * ahead of the caller can only wait: with small chunks every worker stays
 * close to where the caller reads and all of them work at once.  That holds
 * while a worker's batches can take a whole chunk, so a chunk spans about as
 * many IDs as fill one batch: judged first from the bytes per note ID of the
 * database file, then from what the chunks read so far held.
 *
 * A chunk starts at a note that exists (one step of the index finds it), so
 * a run of unused IDs costs nothing and the number of chunks is never more
 * than the number of notes: the work follows the notes, not the span of
 * their IDs.
 *
 * In this file: the batches that carry notes from a worker to the
 * caller (Entry, Batch, Worker, Crew); reading a row (StoredSummary,
 * ItemRow, and for a read straight from the cursor CopyItem, PointViews,
 * AlignedSummary, and CursorNote, which holds such a note); the one walk of
 * notes and their items that every read makes (WalkNotes); handing batches
 * over (TakeSpare, Publish, TakeFull, GiveBack);
 * a worker reading its chunks (ReadChunk, Deal, Adapt, WorkerMain);
 * delivering to the sink (Deliver); preparing a scan and choosing workers
 * and chunk size; the caller's own read (ReadDirect), the changes since a
 * stamp (ReadChanged); ReadAhead.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "os/os.h"
#include "sqlite/sqlite_common.h"

namespace nn::sqlite
{

namespace
{

constexpr int64_t kParallelFrom = 20000; // note IDs spanned before a second worker pays
// IDs per chunk: the first guess lies between min and start, and chunks of
// sparse notes grow up to max.
constexpr int64_t kChunkIdsMin = 64, kChunkIdsStart = 8192, kChunkIdsMax = int64_t(1) << 20;
constexpr size_t kBatchBytes = 256 * 1024;
constexpr int kBatchesPerWorker = 4;

/* One note in a batch: this header, then its payload (the summary buffer, or
 * the packed items of a scan of all items), padded to 8 bytes. */
struct Entry {
    int64_t modified;
    uint64_t sequence;
    uint32_t id;
    uint32_t bytes;     // of the payload
    uint32_t itemCount; // packed items in the payload
    uint16_t noteClass;
    uint16_t unused;
};

/* One item in the payload of a scan of all items: this, its name and its
 * value, padded to 4 bytes. */
struct PackedItem {
    uint32_t nameLength;
    uint32_t valueLength;
    uint16_t type;
    uint16_t summary;
};

/* Room for the payload of a summary scan whenever a batch is not yet full. */
constexpr size_t kBatchCapacity = kBatchBytes + sizeof(Entry) + MAXSUMMARY + 8;

struct Batch {
    unsigned char *data = nullptr;
    size_t capacity = 0;
    size_t used = 0;
    bool last = false; // the final batch of its chunk
};

struct Crew;

/* Chunks dealt but not yet taken by the caller: a worker deals itself one
 * only when it has a batch of its own free or about to be, so there are at
 * most kBatchesPerWorker + 1 per worker. */
constexpr int kDealtRing = kMaxWorkers * (kBatchesPerWorker + 1) + 1;

/* One worker: its connection, its batches and where each of them is. */
struct Worker {
    Crew *crew = nullptr;
    int index = 0;
    Reader *reader = nullptr;
    std::thread thread;
    bool started = false;
    Batch batches[kBatchesPerWorker];
    int queued[kBatchesPerWorker] = {}; // full batches in the order they were filled, a ring
    int queueHead = 0, queueCount = 0;
    int spare[kBatchesPerWorker] = {}; // batches free to fill
    int spareCount = 0;
    std::condition_variable freed;
};

/* What the caller and its workers share during one scan.  Going out of scope
 * stops the workers and waits for every one of them. */
struct Crew {
    std::mutex mutex;
    std::condition_variable filled; // a batch queued, a chunk dealt, a failure
    std::condition_variable taken;  // the caller is done with a chunk
    std::atomic<bool> stop{false};
    Status failure = NOERROR; // the first failure of a worker
    const ScanRequest *request = nullptr;
    int64_t low = 1, high = 0;
    int count = 0;
    Worker workers[kMaxWorkers];

    // The dealing of chunks, one worker at a time.
    std::mutex dealing;
    int64_t nextFrom = 1; // the first ID not dealt yet
    int64_t chunkIds = 1; // IDs the next chunk spans

    // Under `mutex`: which worker has chunk c (at owner[c % kDealtRing]),
    // how many are dealt, whether that is all, and how many the caller is
    // done with.
    int owner[kDealtRing] = {};
    int64_t dealt = 0, done = 0;
    bool dealtAll = false;

    Crew() = default;
    Crew(const Crew &) = delete;
    Crew &operator=(const Crew &) = delete;
    ~Crew();
};

/* The summary buffer stored in a note row's column, checked to hold
 * together: its length word is its size, within what a summary may take.
 * A live note without one has summary items that never fitted: it gets the
 * failed buffer (length 0) that the search reports in its place. */
Status StoredSummary(sqlite3_stmt *s, int column, const ITEM_TABLE **summary)
{
    static const ITEM_TABLE kFailed = {0, 0};
    const void *blob = sqlite3_column_blob(s, column);
    int bytes = sqlite3_column_bytes(s, column);
    const unsigned char *table = static_cast<const unsigned char *>(blob);
    if (blob == nullptr) {
        *summary = &kFailed;
        return NOERROR;
    }
    if (bytes < 4 || bytes > MAXSUMMARY || (table[0] | table[1] << 8) != bytes)
        return Fail(ERR_DB_DAMAGED);
    *summary = static_cast<const ITEM_TABLE *>(blob);
    return NOERROR;
}

/* The item row a scan of all items is on (note_id, type, name, value,
 * summary); the pointers last until the cursor's next step, and `scratch`
 * holds a number's 8 bytes. */
ItemView ItemRow(sqlite3_stmt *items, unsigned char scratch[8])
{
    ItemView item;
    item.type = static_cast<uint16_t>(sqlite3_column_int(items, 1));
    const unsigned char *name = sqlite3_column_text(items, 2);
    int nameBytes = sqlite3_column_bytes(items, 2);
    item.name = reinterpret_cast<const char *>(name);
    item.nameLength = name != nullptr && nameBytes > 0 ? uint32_t(nameBytes) : 0;
    item.summary = sqlite3_column_int(items, 4) != 0;
    ColumnValue(items, 3, item.type, scratch, &item.value, &item.valueLength);
    return item;
}

/* Appends the item of the cursor's row to a note being read straight from
 * the cursor: its bytes to `packed`, its view to `views`.  A cursor's
 * values last only until its next step, so the items are copied out;
 * PointViews aims the views at their bytes once `packed` stops growing. */
void CopyItem(sqlite3_stmt *items, std::vector<ItemView> *views, std::vector<unsigned char> *packed)
{
    unsigned char scratch[8];
    const ItemView item = ItemRow(items, scratch);
    views->push_back(
        {nullptr, item.nameLength, item.type, item.summary, nullptr, item.valueLength});
    const unsigned char *name = reinterpret_cast<const unsigned char *>(item.name);
    packed->insert(packed->end(), name, name + item.nameLength);
    packed->insert(packed->end(), item.value, item.value + item.valueLength);
}

/* Sets the pointers of the views CopyItem appended into `packed`. */
void PointViews(std::vector<ItemView> *views, const std::vector<unsigned char> &packed)
{
    size_t at = 0;
    for (ItemView &view : *views) {
        view.name = reinterpret_cast<const char *>(packed.data() + at);
        view.value = packed.data() + at + view.nameLength;
        at += view.nameLength + view.valueLength;
    }
}

/* The summary buffer as the callback may read it, which reads the header
 * as 16-bit words: `summary` itself, or, when it lies at an odd address in
 * SQLite's page, its copy in `aligned` (MAXSUMMARY bytes). */
const ITEM_TABLE *AlignedSummary(const ITEM_TABLE *summary, unsigned char *aligned)
{
    if (reinterpret_cast<uintptr_t>(summary) % alignof(ITEM_TABLE) == 0)
        return summary;
    const unsigned char *table = reinterpret_cast<const unsigned char *>(summary);
    memcpy(aligned, table, table[0] | table[1] << 8);
    return reinterpret_cast<const ITEM_TABLE *>(aligned);
}

/* A note read straight from the cursor by the caller's own reads (the
 * whole range on one reader, the changes since a stamp): its row's fields
 * and summary, and its items, which are copied out as they come (a
 * cursor's values last only until its next step) and viewed once all of
 * them are in. */
struct CursorNote {
    NoteView note = {};
    std::vector<ItemView> views;
    std::vector<unsigned char> packed;
    std::unique_ptr<unsigned char[]> aligned; // for a summary at an odd address; null without

    explicit CursorNote(bool summaries)
        : aligned(summaries ? new unsigned char[MAXSUMMARY] : nullptr)
    {
    }

    /* Starts the note of the row `notes` is on, whose fields WalkNotes read
     * into `row`, with its summary when the read has summaries and the note
     * is live. */
    Status Begin(sqlite3_stmt *notes, const NoteView &row)
    {
        note = row;
        views.clear();
        packed.clear();
        if (aligned != nullptr && !note.deleted) {
            Status status = StoredSummary(notes, 4, &note.summary);
            if (status != NOERROR)
                return status;
            note.summary = AlignedSummary(note.summary, aligned.get());
        }
        return NOERROR;
    }

    Status Item(sqlite3_stmt *row)
    {
        CopyItem(row, &views, &packed);
        return NOERROR;
    }

    /* Hands the note, its items viewed, to the sink. */
    Status Deliver(ScanSink &sink)
    {
        PointViews(&views, packed);
        note.items = views.data();
        note.itemCount = static_cast<uint32_t>(views.size());
        return sink.OnNote(note);
    }
};

/* Whether the note row the cursor is on is one the scan delivers: live (or
 * deleted, when an incremental scan asks for those too), of a class asked
 * for, stored after `since`.  Tested here rather than in the statement,
 * where it costs SQLite more than the rest of the row.  The fields of a
 * wanted row are read into *row, each column once: a column read costs as
 * much as a dozen tests of what it gave. */
bool Wanted(sqlite3_stmt *notes, const ScanRequest &request, NoteView *row)
{
    row->deleted = sqlite3_column_int(notes, 5) != 0;
    if (row->deleted && !(request.deleted && request.since > 0))
        return false;
    row->noteClass = static_cast<uint16_t>(sqlite3_column_int(notes, 1));
    if ((row->noteClass & request.classMask) == 0)
        return false;
    row->modified = sqlite3_column_int64(notes, 3);
    if (row->modified <= request.since)
        return false;
    row->sequence = static_cast<uint64_t>(sqlite3_column_int64(notes, 2));
    return true;
}

size_t Align(size_t n, size_t to)
{
    return (n + to - 1) & ~(to - 1);
}

/* How a walk finds the items of each note: a cursor over the items of the
 * whole range, stepped beside the notes' cursor in note order (a read of
 * every note), or a statement of one note's items, bound to each note's ID
 * in turn (the few notes changed since a stamp). */
enum class ItemsBy { Range, Note };

/* What a walk's callback returns to end the walk early without a failure:
 * WalkNotes then returns NOERROR.  No status has every bit set. */
constexpr Status kEndWalk = 0xffff;

/* The one walk of the notes of `notes` (bound already) and, with `items`
 * (bound already for ItemsBy::Range; null for none), of the items of each,
 * on the connection `db`.  For each wanted note, begin(id, row, &withItems)
 * comes first, with the note's ID as stored and its row's fields in `row`
 * (a NoteView without summary or items; begin clears withItems to pass
 * the note's items over), then
 * item(items) on each of its items, then end().  The first status other
 * than NOERROR a callback returns ends the walk and is returned (kEndWalk
 * as NOERROR); a step that fails ends it with its status and the system's
 * reason for it.  For example, every note with the number of its items:
 *
 *   WalkNotes(db, request, notes, items, ItemsBy::Range,
 *             [&](int64_t, const NoteView &, bool *) { count = 0; return NOERROR; },
 *             [&](sqlite3_stmt *) { count++; return NOERROR; },
 *             [&]() { return Report(count); });
 */
template <typename Begin, typename EachItem, typename End>
Status WalkNotes(sqlite3 *db, const ScanRequest &request, sqlite3_stmt *notes, sqlite3_stmt *items,
                 ItemsBy by, Begin &&begin, EachItem &&item, End &&end)
{
    int itemRc = items != nullptr && by == ItemsBy::Range ? sqlite3_step(items) : SQLITE_DONE;
    int rc;
    NoteView row = {};
    while ((rc = sqlite3_step(notes)) == SQLITE_ROW) {
        if (!Wanted(notes, request, &row))
            continue;
        int64_t id = sqlite3_column_int64(notes, 0);
        row.id = static_cast<NoteId>(id);
        bool withItems = items != nullptr;
        Status status = begin(id, row, &withItems);
        if (status != NOERROR)
            return status == kEndWalk ? NOERROR : status;
        if (withItems) {
            if (by == ItemsBy::Note) {
                sqlite3_reset(items);
                sqlite3_bind_int64(items, 1, id);
                itemRc = sqlite3_step(items);
            }
            for (; itemRc == SQLITE_ROW; itemRc = sqlite3_step(items)) {
                int64_t itemNote = sqlite3_column_int64(items, 0);
                if (itemNote > id)
                    break;
                if (itemNote < id) // an item of a note the scan leaves out
                    continue;
                if ((status = item(items)) != NOERROR)
                    return status == kEndWalk ? NOERROR : status;
            }
            if (itemRc != SQLITE_ROW && itemRc != SQLITE_DONE)
                return FromSqlite(db, itemRc);
        }
        if ((status = end()) != NOERROR)
            return status == kEndWalk ? NOERROR : status;
    }
    return rc == SQLITE_DONE ? NOERROR : FromSqlite(db, rc);
}

/* Ends the scan for everyone: the caller gets `status` at its next batch. */
void Abandon(Crew *crew, Status status)
{
    {
        std::lock_guard<std::mutex> lock(crew->mutex);
        if (crew->failure == NOERROR)
            crew->failure = status;
        crew->stop = true;
    }
    crew->filled.notify_all();
    crew->taken.notify_all();
    for (Worker &w : crew->workers)
        w.freed.notify_all();
}

Crew::~Crew()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    taken.notify_all();
    for (Worker &w : workers)
        w.freed.notify_all();
    for (Worker &w : workers) {
        if (w.started)
            w.thread.join();
        for (Batch &b : w.batches)
            free(b.data);
    }
}

/* A batch to fill, waiting for the caller to give one back when all are in
 * use; none when the scan is stopping. */
Status TakeSpare(Worker *w, Batch **batch)
{
    *batch = nullptr;
    Crew *crew = w->crew;
    int index;
    {
        std::unique_lock<std::mutex> lock(crew->mutex);
        w->freed.wait(lock, [&] { return crew->stop || w->spareCount > 0; });
        if (crew->stop)
            return NOERROR;
        index = w->spare[--w->spareCount];
    }
    Batch *b = &w->batches[index];
    if (b->data == nullptr) {
        b->data = static_cast<unsigned char *>(malloc(kBatchCapacity));
        if (b->data == nullptr)
            return ERR_NO_MEMORY;
        b->capacity = kBatchCapacity;
    }
    b->used = 0;
    b->last = false;
    *batch = b;
    return NOERROR;
}

void Publish(Worker *w, Batch *b, bool last)
{
    Crew *crew = w->crew;
    b->last = last;
    {
        std::lock_guard<std::mutex> lock(crew->mutex);
        w->queued[(w->queueHead + w->queueCount) % kBatchesPerWorker] =
            static_cast<int>(b - w->batches);
        w->queueCount++;
    }
    crew->filled.notify_one();
}

/* The caller's side: the next full batch of a worker, or the failure that
 * ended the scan. */
Status TakeFull(Worker *w, Batch **batch)
{
    Crew *crew = w->crew;
    std::unique_lock<std::mutex> lock(crew->mutex);
    crew->filled.wait(lock, [&] { return crew->failure != NOERROR || w->queueCount > 0; });
    if (crew->failure != NOERROR)
        return crew->failure;
    *batch = &w->batches[w->queued[w->queueHead]];
    w->queueHead = (w->queueHead + 1) % kBatchesPerWorker;
    w->queueCount--;
    return NOERROR;
}

void GiveBack(Worker *w, Batch *b)
{
    {
        std::lock_guard<std::mutex> lock(w->crew->mutex);
        w->spare[w->spareCount++] = static_cast<int>(b - w->batches);
    }
    w->freed.notify_one();
}

bool Reserve(Batch *b, size_t need)
{
    if (need <= b->capacity)
        return true;
    size_t capacity = need > 2 * b->capacity ? need : 2 * b->capacity;
    void *data = realloc(b->data, capacity);
    if (data == nullptr)
        return false;
    b->data = static_cast<unsigned char *>(data);
    b->capacity = capacity;
    return true;
}

/* Packs the notes with IDs from..to into batches and queues them, the last
 * one marked as such. */
Status ReadChunk(Worker *w, int64_t from, int64_t to, int *batches, size_t *rest)
{
    const ScanRequest &request = *w->crew->request;
    Reader *r = w->reader;
    bool summaries = request.items == ScanItems::Summary;
    sqlite3_stmt *notes = summaries ? r->summaries.stmt : r->notes.stmt;
    sqlite3_stmt *items = request.items == ScanItems::All ? r->allItems.stmt : nullptr;
    Use useNotes(notes), useItems(items);
    sqlite3_bind_int64(notes, 1, from);
    sqlite3_bind_int64(notes, 2, to);
    if (items != nullptr) {
        sqlite3_bind_int64(items, 1, from);
        sqlite3_bind_int64(items, 2, to);
    }
    Batch *b = nullptr;
    Status status = TakeSpare(w, &b);
    if (b == nullptr)
        return status;
    int64_t id = 0;
    NoteView noteFields = {};
    size_t payload = 0, end = 0;
    uint32_t itemCount = 0;
    bool stopped = false; // the scan ends: the chunk is left unfinished
    status = WalkNotes(
        r->db, request, notes, items, ItemsBy::Range,
        [&](int64_t note, const NoteView &fields, bool *) -> Status {
            if (w->crew->stop.load(std::memory_order_relaxed)) {
                stopped = true;
                return kEndWalk;
            }
            if (b->used >= kBatchBytes) {
                Publish(w, b, false);
                ++*batches;
                Status taken = TakeSpare(w, &b);
                if (taken != NOERROR)
                    return taken;
                if (b == nullptr) {
                    stopped = true;
                    return kEndWalk;
                }
            }
            id = note;
            noteFields = fields;
            payload = b->used + sizeof(Entry);
            end = payload;
            itemCount = 0;
            if (summaries) {
                const ITEM_TABLE *summary = nullptr;
                if (Status stored = StoredSummary(notes, 4, &summary); stored != NOERROR)
                    return stored;
                const unsigned char *table = reinterpret_cast<const unsigned char *>(summary);
                size_t bytes = std::max<size_t>(table[0] | table[1] << 8, sizeof(ITEM_TABLE));
                memcpy(b->data + payload, table, bytes);
                end = payload + bytes;
                itemCount = table[2] | table[3] << 8;
            }
            return NOERROR;
        },
        [&](sqlite3_stmt *row) -> Status {
            unsigned char scratch[8];
            const ItemView item = ItemRow(row, scratch);
            size_t need = Align(sizeof(PackedItem) + item.nameLength + item.valueLength, 4);
            if (!Reserve(b, end + need + 8))
                return ERR_NO_MEMORY;
            PackedItem packed = {item.nameLength, item.valueLength, item.type,
                                 static_cast<uint16_t>(item.summary)};
            memcpy(b->data + end, &packed, sizeof packed);
            if (item.nameLength > 0)
                memcpy(b->data + end + sizeof packed, item.name, item.nameLength);
            if (item.valueLength > 0)
                memcpy(b->data + end + sizeof packed + item.nameLength, item.value,
                       item.valueLength);
            end += need;
            itemCount++;
            return NOERROR;
        },
        [&]() -> Status {
            // Made in place (b->used is a multiple of 8): a copy from the
            // stack read back as one block what was just written as fields.
            new (b->data + b->used) Entry{noteFields.modified,
                                          noteFields.sequence,
                                          static_cast<NoteId>(id),
                                          static_cast<uint32_t>(end - payload),
                                          itemCount,
                                          noteFields.noteClass,
                                          0};
            b->used = Align(end, 8);
            return NOERROR;
        });
    if (status != NOERROR || stopped)
        return status;
    *rest = b->used;
    Publish(w, b, true);
    return NOERROR;
}

/* Deals the next chunk to `w`: it starts at the first note at or after the
 * IDs dealt so far.  *from > *to when every note has been dealt. */
Status Deal(Worker *w, int64_t *from, int64_t *to)
{
    Crew *crew = w->crew;
    *from = 1;
    *to = 0;
    std::lock_guard<std::mutex> deal(crew->dealing);
    int64_t first = crew->high + 1;
    if (crew->nextFrom <= crew->high) {
        sqlite3_stmt *next = w->reader->next.stmt;
        Use use(next);
        sqlite3_bind_int64(next, 1, crew->nextFrom);
        int rc = sqlite3_step(next);
        if (rc == SQLITE_ROW)
            first = sqlite3_column_int64(next, 0);
        else if (rc != SQLITE_DONE)
            return FromSqlite(w->reader->db, rc);
    }
    std::unique_lock<std::mutex> lock(crew->mutex);
    if (first > crew->high) {
        crew->nextFrom = crew->high + 1;
        crew->dealtAll = true;
    } else {
        crew->taken.wait(lock, [&] { return crew->stop || crew->dealt - crew->done < kDealtRing; });
        if (crew->stop)
            return NOERROR;
        *from = first;
        *to = first + std::min(crew->chunkIds, crew->high - first + 1) - 1;
        crew->nextFrom = *to + 1;
        crew->owner[crew->dealt % kDealtRing] = w->index;
        crew->dealt++;
    }
    lock.unlock();
    crew->filled.notify_all();
    return NOERROR;
}

/* Moves the span of the chunks to come towards one batch each, from what a
 * chunk of `ids` IDs held: `batches` full ones and `rest` bytes more. */
void Adapt(Crew *crew, int64_t ids, int batches, size_t rest)
{
    std::lock_guard<std::mutex> deal(crew->dealing);
    if (batches >= 2)
        crew->chunkIds = std::max(kChunkIdsMin, ids / (batches + 1));
    else if (batches == 0 && rest < kBatchBytes / 8 && ids >= crew->chunkIds)
        crew->chunkIds = std::min(kChunkIdsMax, 2 * crew->chunkIds);
}

void WorkerMain(void *arg)
{
    Worker *w = static_cast<Worker *>(arg);
    Crew *crew = w->crew;
    Status status = NOERROR;
    while (status == NOERROR && !crew->stop.load(std::memory_order_relaxed)) {
        int64_t from, to;
        if ((status = Deal(w, &from, &to)) != NOERROR || from > to)
            break;
        int batches = 0;
        size_t rest = 0;
        status = ReadChunk(w, from, to, &batches, &rest);
        if (status == NOERROR)
            Adapt(crew, to - from + 1, batches, rest);
    }
    if (status != NOERROR)
        Abandon(crew, status);
}

/* Starts the workers; on Unix with every signal blocked, so that signals
 * keep going to the threads of the program that called us. */
Status StartWorkers(Crew *crew)
{
    Status status = NOERROR;
    for (int i = 0; i < crew->count && status == NOERROR; i++) {
        Worker *w = &crew->workers[i];
        if (os::StartWorker(&w->thread, WorkerMain, w))
            w->started = true;
        else
            status = ERR_NO_MEMORY;
    }
    return status;
}

/* Hands the notes of one batch to the sink. */
Status Deliver(const Batch &b, ScanItems what, ScanSink &sink, std::vector<ItemView> *views)
{
    for (size_t at = 0; at < b.used;) {
        Entry entry;
        memcpy(&entry, b.data + at, sizeof entry);
        const unsigned char *payload = b.data + at + sizeof entry;
        NoteView note = {entry.id, entry.noteClass, entry.sequence, entry.modified, nullptr,
                         0,        nullptr};
        if (what == ScanItems::Summary) {
            note.summary = reinterpret_cast<const ITEM_TABLE *>(payload);
        } else if (what == ScanItems::All) {
            views->resize(entry.itemCount);
            size_t p = 0;
            for (uint32_t i = 0; i < entry.itemCount; i++) {
                PackedItem item;
                memcpy(&item, payload + p, sizeof item);
                const unsigned char *name = payload + p + sizeof item;
                (*views)[i] = {reinterpret_cast<const char *>(name),
                               item.nameLength,
                               item.type,
                               item.summary != 0,
                               name + item.nameLength,
                               item.valueLength};
                p += Align(sizeof item + item.nameLength + item.valueLength, 4);
            }
            note.items = views->data();
            note.itemCount = entry.itemCount;
        }
        Status status = sink.OnNote(note);
        if (status != NOERROR)
            return status;
        at = Align(at + sizeof entry + entry.bytes, 8);
    }
    return NOERROR;
}

} // namespace

/* The lowest and highest note ID, deleted notes included; low > high when
 * there is none. */
Status NoteRange(Reader *r, int64_t *low, int64_t *high)
{
    *low = 1;
    *high = 0;
    // Two subqueries: each of them is one step to an end of the table.
    int rc = Prepare(r->db, &r->range,
                     "SELECT (SELECT min(note_id) FROM notes), (SELECT max(note_id) FROM notes)");
    if (rc != SQLITE_OK)
        return FromSqlite(r->db, rc);
    Use use(r->range.stmt);
    rc = sqlite3_step(r->range.stmt);
    if (rc != SQLITE_ROW)
        return rc == SQLITE_DONE ? Fail(ERR_DB_DAMAGED) : FromSqlite(r->db, rc);
    if (sqlite3_column_type(r->range.stmt, 0) != SQLITE_NULL) {
        *low = sqlite3_column_int64(r->range.stmt, 0);
        *high = sqlite3_column_int64(r->range.stmt, 1);
        // Only a damaged or hand-made file has other IDs; the work of the
        // scan is laid out over this range, and IDs are 32 bits on the way
        // to the sink.
        if (*low < 1 || *high >= kNoteIdLimit) {
            *low = 1;
            *high = 0;
            return Fail(ERR_DB_DAMAGED);
        }
    }
    return NOERROR;
}

Status PrepareScan(Reader *r, ScanItems what)
{
    int rc = Prepare(r->db, &r->next,
                     "SELECT note_id FROM notes WHERE note_id >= ?1 ORDER BY note_id LIMIT 1");
    if (rc == SQLITE_OK)
        rc = what == ScanItems::Summary
                 ? Prepare(r->db, &r->summaries,
                           "SELECT note_id, class, sequence, modified, summary, deleted FROM notes "
                           "WHERE note_id BETWEEN ?1 AND ?2 ORDER BY note_id")
                 : Prepare(r->db, &r->notes,
                           "SELECT note_id, class, sequence, modified, NULL, deleted FROM notes "
                           "WHERE note_id BETWEEN ?1 AND ?2 ORDER BY note_id");
    if (rc == SQLITE_OK && what == ScanItems::All)
        rc = Prepare(r->db, &r->allItems,
                     "SELECT note_id, type, name, value, summary FROM items "
                     "WHERE note_id BETWEEN ?1 AND ?2 ORDER BY note_id, seq");
    return rc == SQLITE_OK ? NOERROR : FromSqlite(r->db, rc);
}

/* How many workers a scan over `span` note IDs gets: one for a small
 * directory, else one fewer than the processors we may run on (the caller's
 * thread has work of its own), at most kMaxWorkers. */
int WorkersFor(int64_t span)
{
    if (span < kParallelFrom)
        return 1;
    return std::clamp(os::UsableProcessors() - 1, 1, kMaxWorkers);
}

/* Note IDs per chunk: about as many as fill one batch. */
int64_t ChunkIds(const std::string &path, int64_t span)
{
    int64_t size = os::FileSize(path);
    if (size <= 0)
        return kChunkIdsMin;
    double perId = static_cast<double>(size) / static_cast<double>(span);
    double ids = static_cast<double>(kBatchBytes) / (perId > 1 ? perId : 1);
    return std::clamp(static_cast<int64_t>(ids), kChunkIdsMin, kChunkIdsStart);
}

namespace
{

/* One reader on the caller's thread: each note goes to the sink straight
 * from the cursor, with no copy. */
Status ReadDirect(Reader *r, const ScanRequest &request, int64_t low, int64_t high, ScanSink &sink)
{
    bool summaries = request.items == ScanItems::Summary;
    sqlite3_stmt *notes = summaries ? r->summaries.stmt : r->notes.stmt;
    sqlite3_stmt *items = request.items == ScanItems::All ? r->allItems.stmt : nullptr;
    Use useNotes(notes), useItems(items);
    sqlite3_bind_int64(notes, 1, low);
    sqlite3_bind_int64(notes, 2, high);
    if (items != nullptr) {
        sqlite3_bind_int64(items, 1, low);
        sqlite3_bind_int64(items, 2, high);
    }
    CursorNote note(summaries);
    return WalkNotes(
        r->db, request, notes, items, ItemsBy::Range,
        [&](int64_t, const NoteView &row, bool *) { return note.Begin(notes, row); },
        [&](sqlite3_stmt *row) { return note.Item(row); }, [&]() { return note.Deliver(sink); });
}

} // namespace

Status ReadChanged(Reader *r, const ScanRequest &request, ScanSink &sink)
{
    bool summaries = request.items == ScanItems::Summary;
    sqlite3_stmt *notes = nullptr, *items = nullptr;
    AtExit finalize{[&] {
        sqlite3_finalize(notes);
        sqlite3_finalize(items);
    }};
    // The index gives the few rows stamped after `since`; sorting them by
    // note ID costs what changed.  INDEXED BY: without statistics SQLite
    // would rather walk the whole table than trust the index.
    int rc = sqlite3_prepare_v2(r->db,
                                summaries ? "SELECT note_id, class, sequence, modified, summary, "
                                            "deleted FROM notes INDEXED BY notes_modified "
                                            "WHERE modified > ?1 ORDER BY note_id"
                                          : "SELECT note_id, class, sequence, modified, NULL, "
                                            "deleted FROM notes INDEXED BY notes_modified "
                                            "WHERE modified > ?1 ORDER BY note_id",
                                -1, &notes, nullptr);
    if (rc == SQLITE_OK && request.items == ScanItems::All)
        rc = sqlite3_prepare_v2(r->db,
                                "SELECT note_id, type, name, value, summary FROM items "
                                "WHERE note_id = ?1 ORDER BY seq",
                                -1, &items, nullptr);
    if (rc != SQLITE_OK)
        return FromSqlite(r->db, rc);
    sqlite3_bind_int64(notes, 1, request.since);
    CursorNote note(summaries);
    return WalkNotes(
        r->db, request, notes, items, ItemsBy::Note,
        [&](int64_t id, const NoteView &row, bool *withItems) -> Status {
            if (id < 1 || id >= kNoteIdLimit)
                return Fail(ERR_DB_DAMAGED);
            Status status = note.Begin(notes, row);
            *withItems = *withItems && !note.note.deleted;
            return status;
        },
        [&](sqlite3_stmt *row) { return note.Item(row); }, [&]() { return note.Deliver(sink); });
}

Status ReadAhead(Reader *const *readers, int count, const ScanRequest &request, int64_t low,
                 int64_t high, int64_t chunkIds, ScanSink &sink)
{
    if (count == 1)
        return ReadDirect(readers[0], request, low, high, sink);
    Crew crew;
    crew.request = &request;
    crew.count = count;
    crew.low = low;
    crew.high = high;
    crew.nextFrom = low;
    crew.chunkIds = std::clamp(chunkIds, int64_t(1), high - low + 1);
    for (int i = 0; i < count; i++) {
        Worker &w = crew.workers[i];
        w.crew = &crew;
        w.index = i;
        w.reader = readers[i];
        for (int k = 0; k < kBatchesPerWorker; k++)
            w.spare[w.spareCount++] = k;
    }
    Status status = StartWorkers(&crew);
    if (status != NOERROR)
        return status;
    std::vector<ItemView> views;
    for (int64_t c = 0; status == NOERROR; c++) {
        Worker *w = nullptr;
        {
            std::unique_lock<std::mutex> lock(crew.mutex);
            crew.filled.wait(
                lock, [&] { return crew.failure != NOERROR || c < crew.dealt || crew.dealtAll; });
            if (crew.failure != NOERROR)
                return crew.failure;
            if (c >= crew.dealt)
                break; // every chunk dealt and delivered
            w = &crew.workers[crew.owner[c % kDealtRing]];
        }
        for (bool last = false; !last && status == NOERROR;) {
            Batch *b = nullptr;
            if ((status = TakeFull(w, &b)) != NOERROR)
                break;
            status = Deliver(*b, request.items, sink, &views);
            last = b->last;
            GiveBack(w, b);
        }
        {
            std::lock_guard<std::mutex> lock(crew.mutex);
            crew.done = c + 1;
        }
        crew.taken.notify_all();
    }
    return status;
}

} // namespace nn::sqlite
