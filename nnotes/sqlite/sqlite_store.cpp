/*
 * sqlite_store.cpp - an open directory database kept as an SQLite file: its
 * loads, saves, deletes and batches on one write connection, and its scans
 * on reader connections of their own (sqlite_scan.cpp).
 *
 * In this file: SqliteStore and opening it (Open, CheckOpened);
 * the reader connections of scans (TakeReader ... HoldWriters, Scan);
 * Load; the write transaction and its stamps (Begin, Finish, NextNoteId,
 * NextStamp, Touch); saves (WriteItems, CheckStored, SaveInTransaction,
 * Save); deletes; batches; copying in (Restore, RestoreCounters); OpenAt.
 */
#include <chrono>
#include <string.h>
#include <thread>

#include <algorithm>
#include <mutex>

#include "core/host.h"
#include "sqlite/sqlite_common.h"

namespace nn::sqlite
{

namespace
{

constexpr int kLockWaitMillis = 250;
constexpr int64_t kOpenWork = 100000; // thousands of SQLite steps the checks of an open may take

/* The last stamp the database recorded: the later of the last store of a
 * document and of any other note, which every store moves up. */
constexpr char kLastStampSql[] =
    "SELECT max(coalesce(CAST((SELECT value FROM meta WHERE key = 'data_modified') AS INTEGER), "
    "0), coalesce(CAST((SELECT value FROM meta WHERE key = 'nondata_modified') AS INTEGER), 0))";

/* The busy handler of the connection that holds writers off for a moment:
 * polls soon at first, so that it slips in between the commits of a busy
 * writer, then less and less often, at most every 2 ms, so that a writer
 * waiting in its own busy handler is not beaten to the lock every time; and
 * gives up at the deadline, about 130 polls in all. */
int WaitForWriters(void *deadline, int polls)
{
    if (MonotonicMicros() >= *static_cast<const int64_t *>(deadline))
        return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(polls < 5 ? 100 << polls : 2000));
    return 1;
}

class SqliteStore final : public Store
{
  public:
    explicit SqliteStore(std::string path) : path_(std::move(path)) {}
    ~SqliteStore() override;

    Status Open();
    Status CheckOpened();
    Status Times(int64_t *dataModified, int64_t *nonDataModified) override;
    Status Scan(const ScanRequest &request, ScanSink &sink, int64_t *snapshotTime) override;
    Status Load(NoteId id, Note *note) override;
    Status Save(Note *note, bool force) override;
    Status Delete(NoteId id, uint64_t sequence) override;
    Status BeginBatch() override;
    Status EndBatch(bool commit) override;
    Status Restore(const NoteView &note) override;
    Status RestoreCounters(int64_t nextId, int64_t dataModified, int64_t nonDataModified) override;
    Status NextFreeNoteId(int64_t *next) override;
    Status Created(int64_t *created) override;

  private:
    Status Begin();
    Status Finish(Status status, bool refused);
    Status Lost(Status status);
    Status NextNoteId(int64_t *id, bool *refused);
    Status NextStamp(int64_t *stamp);
    Status Touch(uint16_t noteClass, int64_t now);
    Status WriteMeta(const char *key, int64_t value);
    Status WriteItems(NoteId id, const std::vector<Item> &items);
    Status CheckStored(NoteId id, const uint64_t *expected, uint64_t *stored, int64_t *now,
                       bool *refused);
    Status DeleteItems(NoteId id);
    // The kinds of write PrepareWrites prepares for, as bits.
    enum Writes { kCreate = 1, kUpdate = 2, kDelete = 4, kAnyWrite = 7 };
    Status PrepareWrites(int writes);
    Status SaveInTransaction(Note *note, bool force, bool *refused);
    Status DeleteInTransaction(NoteId id, uint64_t sequence, bool *refused);
    Status TakeReader(std::unique_ptr<Reader> *reader);
    void ReturnReader(std::unique_ptr<Reader> reader);
    static bool EndRead(Reader *reader);
    bool HoldWriters(std::unique_lock<std::mutex> *held);
    void LetWritersIn(std::unique_lock<std::mutex> *held);

    std::string path_;
    sqlite3 *db_ = nullptr;
    Statement loadNote_, loadItems_, checkNote_, insertNote_, restoreNote_, updateNote_,
        deleteNote_, deleteItems_, insertItem_, writeMeta_, lastStamp_;

    std::string summary_; // the summary buffer of the note being saved

    // The times the open read, kept for the first Times after it, until
    // anything else is asked of the store.
    bool openTimesKept_ = false;
    int64_t openData_ = 0, openNonData_ = 0;

    bool inBatch_ = false;
    Status batchStatus_ = NOERROR; // the first failure that lost the batch
    int64_t batchNextId_ = 0;      // the next note ID while a batch runs
    int64_t batchData_ = 0, batchNonData_ = 0;
    int64_t batchStamp_ = 0; // the last stamp given in the batch; 0 before its first

    std::mutex readersMutex_;
    std::vector<std::unique_ptr<Reader>> idleReaders_;

    // The connection that holds writers off while a scan's readers start.
    std::mutex lockerMutex_;
    sqlite3 *locker_ = nullptr;
    int64_t lockDeadline_ = 0;
};

SqliteStore::~SqliteStore()
{
    if (inBatch_)
        Exec(db_, "ROLLBACK");
    idleReaders_.clear();
    sqlite3_close_v2(locker_);
    Close(db_, {&loadNote_, &loadItems_, &checkNote_, &insertNote_, &restoreNote_, &updateNote_,
                &deleteNote_, &deleteItems_, &insertItem_, &writeMeta_, &lastStamp_});
}

Status SqliteStore::Open()
{
    Status status = CheckFile(path_);
    if (status != NOERROR)
        return status;
    int systemErrno = 0;
    int rc = OpenConnection(path_, SQLITE_OPEN_READWRITE, &db_, &systemErrno);
    if (rc != SQLITE_OK)
        return FromSqlite(rc, systemErrno);
    // The checks read a file that may have been made to look like ours, so
    // their work is bounded; a file of ours needs a tiny part of it.
    int64_t budget = kOpenWork;
    BoundWork(db_, &budget);
    // One read transaction for all of them: each statement on its own would
    // start a read of its own, and while other programs commit, every such
    // start finds a newer snapshot and reads the pages it needs again.
    rc = Exec(db_, "BEGIN");
    status = rc == SQLITE_OK ? CheckOpened() : FromSqlite(db_, rc);
    if (sqlite3_get_autocommit(db_) == 0)
        Exec(db_, "COMMIT");
    BoundWork(db_, nullptr);
    if (status == NOERROR)
        FoldLeftBehind(db_);
    return status;
}

Status SqliteStore::CheckOpened()
{
    Status status = CheckDirectorySchema(db_);
    if (status != NOERROR)
        return status;
    // Both ends of both tables are read, so a file cut short shows up here
    // rather than half-way through the first search.  The times read with
    // them answer the caller's first Times, asked right after the open: on
    // their own they would take a read transaction of their own, and while
    // other programs commit, that one would find a newer snapshot and read
    // its pages again.
    status = CheckNoteIdsReadTimes(db_, &openData_, &openNonData_);
    openTimesKept_ = status == NOERROR;
    return status;
}

Status SqliteStore::Times(int64_t *dataModified, int64_t *nonDataModified)
{
    if (openTimesKept_) {
        openTimesKept_ = false;
        *dataModified = openData_;
        *nonDataModified = openNonData_;
        return NOERROR;
    }
    *dataModified = *nonDataModified = 0;
    sqlite3_stmt *s = nullptr;
    int rc = sqlite3_prepare_v2(
        db_, "SELECT key, value FROM meta WHERE key IN ('data_modified', 'nondata_modified')", -1,
        &s, nullptr);
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
        rc = sqlite3_step(s);
        if (rc != SQLITE_ROW)
            break;
        const unsigned char *key = sqlite3_column_text(s, 0);
        int64_t value = sqlite3_column_int64(s, 1);
        if (key != nullptr && strcmp(reinterpret_cast<const char *>(key), "data_modified") == 0)
            *dataModified = value;
        else
            *nonDataModified = value;
    }
    sqlite3_finalize(s);
    return Lost(rc == SQLITE_DONE ? NOERROR : FromSqlite(db_, rc));
}

Status SqliteStore::TakeReader(std::unique_ptr<Reader> *reader)
{
    {
        std::lock_guard<std::mutex> lock(readersMutex_);
        if (!idleReaders_.empty()) {
            *reader = std::move(idleReaders_.back());
            idleReaders_.pop_back();
            return NOERROR;
        }
    }
    auto r = std::make_unique<Reader>();
    int systemErrno = 0;
    int rc = OpenConnection(path_, SQLITE_OPEN_READWRITE, &r->db, &systemErrno);
    if (rc != SQLITE_OK)
        return FromSqlite(rc, systemErrno);
    // A scan reads each page once, in order: a small page cache does.
    rc = Exec(r->db, "PRAGMA query_only=1; PRAGMA cache_size=-512");
    if (rc != SQLITE_OK)
        return FromSqlite(rc, sqlite3_system_errno(r->db));
    // The schema once more: someone may have altered it since the open.
    Status status = CheckDirectorySchema(r->db, &r->stampIndex);
    if (status != NOERROR)
        return status;
    *reader = std::move(r);
    return NOERROR;
}

/* Ends a reader's read transaction.  False when it may still be inside it:
 * a reader kept so would read its old snapshot in the next scan, so it is
 * not kept. */
bool SqliteStore::EndRead(Reader *reader)
{
    if (sqlite3_get_autocommit(reader->db) != 0)
        return true;
    int rc = Fault("reader-commit") ? SQLITE_IOERR : Exec(reader->db, "COMMIT");
    return rc == SQLITE_OK && sqlite3_get_autocommit(reader->db) != 0;
}

/* Lets go of the write lock that HoldWriters took.  Should the rollback
 * fail, the connection is closed, which lets go of it too: held on, it
 * would keep every writer out until the database is closed. */
void SqliteStore::LetWritersIn(std::unique_lock<std::mutex> *held)
{
    int rc = Fault("holder-rollback") ? SQLITE_IOERR : Exec(locker_, "ROLLBACK");
    if (rc != SQLITE_OK || sqlite3_get_autocommit(locker_) == 0) {
        sqlite3_close_v2(locker_);
        locker_ = nullptr;
    }
    held->unlock();
}

void SqliteStore::ReturnReader(std::unique_ptr<Reader> reader)
{
    std::lock_guard<std::mutex> lock(readersMutex_);
    if (idleReaders_.size() < kMaxWorkers)
        idleReaders_.push_back(std::move(reader));
}

/* Holds every writer off until *held is let go: the write lock of the
 * database, taken on a connection of its own.  False when it cannot be had
 * soon (a read-only file or folder, a long batch of another writer). */
bool SqliteStore::HoldWriters(std::unique_lock<std::mutex> *held)
{
    std::unique_lock<std::mutex> lock(lockerMutex_);
    if (locker_ == nullptr) {
        if (OpenConnection(path_, SQLITE_OPEN_READWRITE, &locker_) != SQLITE_OK)
            return false;
        sqlite3_busy_handler(locker_, WaitForWriters, &lockDeadline_);
    }
    lockDeadline_ = MonotonicMicros() + 1000 * std::min(BusyTimeoutMillis(), kLockWaitMillis);
    if (Exec(locker_, "BEGIN IMMEDIATE") != SQLITE_OK)
        return false;
    *held = std::move(lock);
    return true;
}

Status SqliteStore::Scan(const ScanRequest &request, ScanSink &sink, int64_t *snapshotTime)
{
    openTimesKept_ = false;
    // Destroyed last: the workers are gone before their connections are
    // handed back, each with its read transaction ended.
    std::unique_ptr<Reader> readers[kMaxWorkers];
    AtExit handBack{[&] {
        for (std::unique_ptr<Reader> &r : readers)
            if (r != nullptr && EndRead(r.get()))
                ReturnReader(std::move(r));
    }};
    Status status = TakeReader(&readers[0]);
    if (status != NOERROR)
        return status;
    if (request.since > 0 && readers[0]->stampIndex) {
        // What changed since the stamp, through its index, in one snapshot.
        Reader *r = readers[0].get();
        int rc = Exec(r->db, "BEGIN");
        if (rc == SQLITE_OK)
            rc = QueryInt(r->db, kLastStampSql, snapshotTime);
        if (rc != SQLITE_ROW)
            return FromSqlite(r->db, rc);
        return ReadChanged(r, request, sink);
    }
    int64_t low = 0, high = 0;
    if ((status = NoteRange(readers[0].get(), &low, &high)) != NOERROR)
        return status;
    // Deleted notes come from one reader alone: the read-ahead's batches
    // carry live notes only.
    int count = request.deleted && request.since > 0 ? 1 : WorkersFor(high - low + 1);
    for (int i = 1; i < count; i++)
        if (TakeReader(&readers[i]) != NOERROR) {
            count = i;
            break;
        }
    for (int i = 0; i < count; i++)
        if ((status = PrepareScan(readers[i].get(), request.items)) != NOERROR)
            return status;

    // All the readers must see the same commit, and this SQLite has no way
    // to hand one connection's snapshot to another.  So the write lock is
    // taken for a moment: while it is held no writer can commit, every
    // reader starts its read transaction (a read that touches the database
    // fixes what it sees), and all of them see the same, last commit.  A
    // writer waits only for that moment.  Without the lock one reader does
    // it all, in a snapshot of its own.
    std::unique_lock<std::mutex> writersHeld;
    if (count > 1 && !HoldWriters(&writersHeld))
        count = 1;
    for (int i = 0; i < count && status == NOERROR; i++) {
        int rc = Exec(readers[i]->db, "BEGIN");
        int64_t a = 0, b = 0;
        status =
            rc == SQLITE_OK ? NoteRange(readers[i].get(), &a, &b) : FromSqlite(readers[i]->db, rc);
        if (i == 0) {
            low = a;
            high = b;
        }
    }
    // The snapshot's time is the last stamp it holds, read inside it: every
    // note stored after the snapshot has a later stamp (see store.h).
    if (status == NOERROR) {
        int rc = QueryInt(readers[0]->db, kLastStampSql, snapshotTime);
        if (rc != SQLITE_ROW)
            status = FromSqlite(rc);
    }
    if (writersHeld.owns_lock())
        LetWritersIn(&writersHeld);
    if (status != NOERROR || low > high)
        return status;

    int64_t span = high - low + 1;
    Reader *active[kMaxWorkers];
    for (int i = 0; i < count; i++)
        active[i] = readers[i].get();
    return ReadAhead(active, count, request, low, high, count == 1 ? span : ChunkIds(path_, span),
                     sink);
}

Status SqliteStore::Load(NoteId id, Note *note)
{
    openTimesKept_ = false;
    int rc = Prepare(db_, &loadNote_,
                     "SELECT class, sequence, modified, deleted FROM notes WHERE note_id = ?1");
    if (rc == SQLITE_OK)
        rc =
            Prepare(db_, &loadItems_,
                    "SELECT summary, type, name, value FROM items WHERE note_id = ?1 ORDER BY seq");
    if (rc != SQLITE_OK)
        return FromSqlite(rc);
    // The note and its items in one read transaction, so they belong together.
    bool own = sqlite3_get_autocommit(db_) != 0;
    if (own && (rc = Exec(db_, "BEGIN")) != SQLITE_OK)
        return FromSqlite(rc);
    Status status = NOERROR;
    {
        Use useNote(loadNote_.stmt);
        sqlite3_bind_int64(loadNote_.stmt, 1, id);
        rc = sqlite3_step(loadNote_.stmt);
        if (rc == SQLITE_DONE)
            status = Fail(ERR_NOTE_MISSING);
        else if (rc != SQLITE_ROW)
            status = FromSqlite(rc);
        else if (sqlite3_column_int(loadNote_.stmt, 3) != 0)
            status = Fail(ERR_NOTE_DELETED);
        else {
            note->id = id;
            note->noteClass = static_cast<uint16_t>(sqlite3_column_int(loadNote_.stmt, 0));
            note->sequence = static_cast<uint64_t>(sqlite3_column_int64(loadNote_.stmt, 1));
            note->modified = sqlite3_column_int64(loadNote_.stmt, 2);
            note->items.clear();
        }
    }
    if (status == NOERROR) {
        Use useItems(loadItems_.stmt);
        sqlite3_bind_int64(loadItems_.stmt, 1, id);
        while ((rc = sqlite3_step(loadItems_.stmt)) == SQLITE_ROW) {
            Item item;
            item.summary = sqlite3_column_int(loadItems_.stmt, 0) != 0;
            item.type = static_cast<uint16_t>(sqlite3_column_int(loadItems_.stmt, 1));
            const unsigned char *name = sqlite3_column_text(loadItems_.stmt, 2);
            int nameBytes = sqlite3_column_bytes(loadItems_.stmt, 2);
            if (name != nullptr && nameBytes > 0)
                item.name.assign(reinterpret_cast<const char *>(name),
                                 static_cast<size_t>(nameBytes));
            unsigned char scratch[8];
            const unsigned char *value;
            uint32_t length;
            ColumnValue(loadItems_.stmt, 3, item.type, scratch, &value, &length);
            item.value.assign(reinterpret_cast<const char *>(value), length);
            note->items.push_back(std::move(item));
        }
        if (rc != SQLITE_DONE)
            status = FromSqlite(rc);
    }
    if (own)
        Exec(db_, "COMMIT");
    return Lost(status);
}

/* Starts the write of one save or delete: its own transaction, or inside a
 * batch the batch's, unless the batch is lost already.  A batch whose
 * transaction SQLite ended without being told counts as lost, so that no
 * save of it ever runs on its own. */
Status SqliteStore::Begin()
{
    if (inBatch_) {
        if (batchStatus_ == NOERROR && sqlite3_get_autocommit(db_) != 0)
            batchStatus_ = Fail(ERR_IO);
        return batchStatus_;
    }
    int rc = Exec(db_, "BEGIN IMMEDIATE");
    return rc == SQLITE_OK ? NOERROR : FromSqlite(rc);
}

/* Marks the batch lost when a call inside it failed and SQLite no longer
 * has its transaction: after an I/O or memory error SQLite may roll the
 * whole transaction back on its own. */
Status SqliteStore::Lost(Status status)
{
    if (inBatch_ && status != NOERROR && batchStatus_ == NOERROR &&
        sqlite3_get_autocommit(db_) != 0)
        batchStatus_ = status;
    return status;
}

/* Ends the write of one save or delete: commits it on its own.  Inside a
 * batch a refusal (the note changed, missing or deleted, no note ID left),
 * which comes before anything is written, leaves the batch as it was; any
 * other failure loses the batch, rolled back at once. */
Status SqliteStore::Finish(Status status, bool refused)
{
    if (inBatch_) {
        if (status != NOERROR && !refused) {
            if (sqlite3_get_autocommit(db_) == 0)
                Exec(db_, "ROLLBACK");
            batchStatus_ = status;
        }
        return Lost(status);
    }
    if (status == NOERROR) {
        int rc = Exec(db_, "COMMIT");
        if (rc == SQLITE_OK)
            return NOERROR;
        status = FromSqlite(rc);
        AfterFailedCommit(db_);
    }
    if (sqlite3_get_autocommit(db_) == 0)
        Exec(db_, "ROLLBACK");
    return status;
}

Status SqliteStore::NextNoteId(int64_t *id, bool *refused)
{
    if (inBatch_ && batchNextId_ != 0) {
        *id = batchNextId_;
        if (*id >= kNoteIdLimit) {
            *refused = true;
            return Fail(ERR_DISK_FULL);
        }
        batchNextId_++;
        return NOERROR;
    }
    // The larger of the recorded next ID and one past the highest in use, so
    // that a row an administrator added by hand is never overwritten.
    int rc =
        QueryInt(db_,
                 "SELECT max(coalesce((SELECT value FROM meta WHERE key = 'next_note_id'), 1), "
                 "coalesce((SELECT max(note_id) FROM notes), 0) + 1)",
                 id);
    if (rc != SQLITE_ROW)
        return FromSqlite(rc);
    if (*id < 1)
        *id = 1;
    if (*id >= kNoteIdLimit) {
        *refused = true;
        return Fail(ERR_DISK_FULL);
    }
    if (inBatch_) {
        batchNextId_ = *id + 1;
        return NOERROR;
    }
    return WriteMeta("next_note_id", *id + 1);
}

/* The stamp of the store under way, taken while the write lock is held: the
 * clock, but always above the last stamp the database recorded, so that the
 * order of stamps is the order of commits. */
Status SqliteStore::NextStamp(int64_t *stamp)
{
    int64_t last = batchStamp_;
    if (last == 0) {
        Use use(lastStamp_.stmt);
        int rc = sqlite3_step(lastStamp_.stmt);
        if (rc != SQLITE_ROW)
            return FromSqlite(rc);
        last = sqlite3_column_int64(lastStamp_.stmt, 0);
    }
    *stamp = std::max(NowMicros(), last + 1);
    return NOERROR;
}

Status SqliteStore::WriteMeta(const char *key, int64_t value)
{
    Use use(writeMeta_.stmt);
    sqlite3_bind_text(writeMeta_.stmt, 1, key, -1, SQLITE_STATIC);
    sqlite3_bind_int64(writeMeta_.stmt, 2, value);
    int rc = sqlite3_step(writeMeta_.stmt);
    return rc == SQLITE_DONE ? NOERROR : FromSqlite(rc);
}

Status SqliteStore::Touch(uint16_t noteClass, int64_t now)
{
    bool data = noteClass == NOTE_CLASS_DOCUMENT;
    if (inBatch_) {
        (data ? batchData_ : batchNonData_) = now;
        return NOERROR;
    }
    return WriteMeta(data ? "data_modified" : "nondata_modified", now);
}

Status SqliteStore::WriteItems(NoteId id, const std::vector<Item> &items)
{
    int rc = SQLITE_OK;
    sqlite3_stmt *s = insertItem_.stmt;
    int seq = 0;
    for (const Item &item : items) {
        Use use(s);
        sqlite3_bind_int64(s, 1, id);
        sqlite3_bind_int(s, 2, ++seq);
        sqlite3_bind_int(s, 3, item.summary ? 1 : 0);
        sqlite3_bind_int(s, 4, item.type);
        sqlite3_bind_text(s, 5, item.name.data(), static_cast<int>(item.name.size()),
                          SQLITE_STATIC);
        BindValue(s, 6, item);
        rc = sqlite3_step(s);
        if (rc != SQLITE_DONE)
            return FromSqlite(rc);
    }
    return NOERROR;
}

/* Looks at the stored note before a change: ERR_NOTE_MISSING or
 * ERR_NOTE_DELETED, or a conflict when `expected` is given and the stored
 * sequence is another, each of them a refusal.  Moves *now past the note's
 * last time, so that a note's time never goes backwards. */
Status SqliteStore::CheckStored(NoteId id, const uint64_t *expected, uint64_t *stored, int64_t *now,
                                bool *refused)
{
    Use use(checkNote_.stmt);
    sqlite3_bind_int64(checkNote_.stmt, 1, id);
    int rc = sqlite3_step(checkNote_.stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return FromSqlite(rc);
    *refused = true;
    if (rc == SQLITE_DONE)
        return Fail(ERR_NOTE_MISSING);
    if (sqlite3_column_int(checkNote_.stmt, 1) != 0)
        return Fail(ERR_NOTE_DELETED);
    *stored = static_cast<uint64_t>(sqlite3_column_int64(checkNote_.stmt, 0));
    if (expected != nullptr && *stored != *expected)
        return static_cast<Status>(ERR_NOTE_CONFLICT | STS_SERVER | STS_RETRY);
    *refused = false;
    int64_t before = sqlite3_column_int64(checkNote_.stmt, 2);
    if (*now <= before)
        *now = before + 1;
    return NOERROR;
}

Status SqliteStore::DeleteItems(NoteId id)
{
    Use use(deleteItems_.stmt);
    sqlite3_bind_int64(deleteItems_.stmt, 1, id);
    int rc = sqlite3_step(deleteItems_.stmt);
    return rc == SQLITE_DONE ? NOERROR : FromSqlite(rc);
}

/* Prepares the statements the `writes` (Writes bits) run before their
 * transaction begins, so that the write lock is held for the writes alone
 * and not while SQLite compiles them; a batch prepares for any write.
 * Each statement is prepared once per store. */
Status SqliteStore::PrepareWrites(int writes)
{
    int rc = SQLITE_OK;
    if (writes & (kUpdate | kDelete))
        rc = Prepare(db_, &checkNote_,
                     "SELECT sequence, deleted, modified FROM notes WHERE note_id = ?1");
    if (rc == SQLITE_OK && (writes & kCreate))
        rc = Prepare(db_, &insertNote_,
                     "INSERT INTO notes(note_id, class, sequence, modified, deleted, summary) "
                     "VALUES(?1, ?2, ?3, ?4, 0, ?5)");
    if (rc == SQLITE_OK && (writes & kUpdate))
        rc = Prepare(db_, &updateNote_,
                     "UPDATE notes SET sequence = ?2, modified = ?3, summary = ?4 "
                     "WHERE note_id = ?1");
    if (rc == SQLITE_OK && (writes & kDelete))
        rc = Prepare(db_, &deleteNote_,
                     "UPDATE notes SET deleted = 1, sequence = sequence + 1, modified = ?2, "
                     "summary = NULL "
                     "WHERE note_id = ?1 RETURNING class");
    if (rc == SQLITE_OK && (writes & (kUpdate | kDelete)))
        rc = Prepare(db_, &deleteItems_, "DELETE FROM items WHERE note_id = ?1");
    if (rc == SQLITE_OK && (writes & (kCreate | kUpdate)))
        rc = Prepare(db_, &insertItem_,
                     "INSERT INTO items(note_id, seq, summary, type, name, value) "
                     "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    if (rc == SQLITE_OK)
        rc = Prepare(db_, &writeMeta_, "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)");
    if (rc == SQLITE_OK)
        rc = Prepare(db_, &lastStamp_, kLastStampSql);
    return rc == SQLITE_OK ? NOERROR : FromSqlite(rc);
}

Status SqliteStore::SaveInTransaction(Note *note, bool force, bool *refused)
{
    // The summary is built before anything is written: a note whose summary
    // items do not fit is refused whole.
    if (!BuildSummary(note->items, &summary_)) {
        *refused = true;
        return ERR_SUMMARY_TOO_LARGE;
    }
    int64_t now = 0;
    Status status = NextStamp(&now);
    if (status != NOERROR)
        return status;
    int rc = SQLITE_OK;
    uint64_t sequence = 1;
    if (note->id == 0) {
        int64_t id = 0;
        if ((status = NextNoteId(&id, refused)) != NOERROR)
            return status;
        Use use(insertNote_.stmt);
        sqlite3_bind_int64(insertNote_.stmt, 1, id);
        sqlite3_bind_int(insertNote_.stmt, 2, note->noteClass);
        sqlite3_bind_int64(insertNote_.stmt, 3, 1);
        sqlite3_bind_int64(insertNote_.stmt, 4, now);
        sqlite3_bind_blob(insertNote_.stmt, 5, summary_.data(), static_cast<int>(summary_.size()),
                          SQLITE_STATIC);
        rc = sqlite3_step(insertNote_.stmt);
        if (rc != SQLITE_DONE)
            return FromSqlite(rc);
        if ((status = WriteItems(static_cast<NoteId>(id), note->items)) != NOERROR)
            return status;
        note->id = static_cast<NoteId>(id);
    } else {
        uint64_t stored = 0;
        if ((status = CheckStored(note->id, force ? nullptr : &note->sequence, &stored, &now,
                                  refused)) != NOERROR)
            return status;
        sequence = stored + 1;
        {
            Use use(updateNote_.stmt);
            sqlite3_bind_int64(updateNote_.stmt, 1, note->id);
            sqlite3_bind_int64(updateNote_.stmt, 2, static_cast<int64_t>(sequence));
            sqlite3_bind_int64(updateNote_.stmt, 3, now);
            sqlite3_bind_blob(updateNote_.stmt, 4, summary_.data(),
                              static_cast<int>(summary_.size()), SQLITE_STATIC);
            rc = sqlite3_step(updateNote_.stmt);
            if (rc != SQLITE_DONE)
                return FromSqlite(rc);
        }
        if ((status = DeleteItems(note->id)) != NOERROR)
            return status;
        if ((status = WriteItems(note->id, note->items)) != NOERROR)
            return status;
    }
    if ((status = Touch(note->noteClass, now)) != NOERROR)
        return status;
    if (inBatch_)
        batchStamp_ = now;
    note->sequence = sequence;
    note->modified = now;
    return NOERROR;
}

Status SqliteStore::Save(Note *note, bool force)
{
    openTimesKept_ = false;
    Status status = PrepareWrites(note->id == 0 ? kCreate : kUpdate);
    if (status == NOERROR)
        status = Begin();
    if (status != NOERROR)
        return status;
    Note saved = *note;
    bool refused = false;
    status = SaveInTransaction(&saved, force, &refused);
    status = Finish(status, refused);
    if (status == NOERROR)
        *note = std::move(saved);
    return status;
}

Status SqliteStore::DeleteInTransaction(NoteId id, uint64_t sequence, bool *refused)
{
    int64_t now = 0;
    Status status = NextStamp(&now);
    if (status != NOERROR)
        return status;
    uint64_t stored = 0;
    status = CheckStored(id, sequence != 0 ? &sequence : nullptr, &stored, &now, refused);
    if (status != NOERROR)
        return status;
    uint16_t noteClass = NOTE_CLASS_DOCUMENT;
    {
        Use use(deleteNote_.stmt);
        sqlite3_bind_int64(deleteNote_.stmt, 1, id);
        sqlite3_bind_int64(deleteNote_.stmt, 2, now);
        int rc = sqlite3_step(deleteNote_.stmt);
        if (rc != SQLITE_ROW)
            return FromSqlite(rc);
        noteClass = static_cast<uint16_t>(sqlite3_column_int(deleteNote_.stmt, 0));
        rc = sqlite3_step(deleteNote_.stmt);
        if (rc != SQLITE_DONE)
            return FromSqlite(rc);
    }
    if ((status = DeleteItems(id)) != NOERROR)
        return status;
    if ((status = Touch(noteClass, now)) != NOERROR)
        return status;
    if (inBatch_)
        batchStamp_ = now;
    return NOERROR;
}

Status SqliteStore::Delete(NoteId id, uint64_t sequence)
{
    openTimesKept_ = false;
    Status status = PrepareWrites(kDelete);
    if (status == NOERROR)
        status = Begin();
    if (status != NOERROR)
        return status;
    bool refused = false;
    status = DeleteInTransaction(id, sequence, &refused);
    return Finish(status, refused);
}

Status SqliteStore::BeginBatch()
{
    openTimesKept_ = false;
    if (inBatch_)
        return ERR_BAD_ARGUMENT;
    Status status = PrepareWrites(kAnyWrite);
    if (status != NOERROR)
        return status;
    int rc = Exec(db_, "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK)
        return FromSqlite(rc);
    inBatch_ = true;
    batchStatus_ = NOERROR;
    batchNextId_ = 0;
    batchData_ = batchNonData_ = 0;
    batchStamp_ = 0;
    // A bigger page cache while the batch runs keeps the pages being filled
    // in memory instead of spilling them to the log over and over.  16 MiB
    // holds the pages a large import fills (an import of a million persons
    // took as long with 64 MiB, and three times the memory).
    Exec(db_, "PRAGMA cache_size=-16384");
    return NOERROR;
}

Status SqliteStore::EndBatch(bool commit)
{
    openTimesKept_ = false;
    if (!inBatch_)
        return ERR_BAD_ARGUMENT;
    Status status = batchStatus_;
    // SQLite may have ended the transaction on its own without any call of
    // the batch failing; then nothing of it is there to commit.
    if (status == NOERROR && sqlite3_get_autocommit(db_) != 0)
        status = Fail(ERR_IO);
    if (status == NOERROR && commit) {
        if (batchNextId_ != 0)
            status = WriteMeta("next_note_id", batchNextId_);
        if (status == NOERROR && batchData_ != 0)
            status = WriteMeta("data_modified", batchData_);
        if (status == NOERROR && batchNonData_ != 0)
            status = WriteMeta("nondata_modified", batchNonData_);
        if (status == NOERROR) {
            int rc = Exec(db_, "COMMIT");
            if (rc != SQLITE_OK) {
                status = FromSqlite(rc);
                AfterFailedCommit(db_);
            }
        }
    }
    if (sqlite3_get_autocommit(db_) == 0)
        Exec(db_, "ROLLBACK");
    inBatch_ = false;
    Exec(db_, "PRAGMA cache_size=-2000");
    // Copy the batch into the database file now, while nobody waits for it;
    // readers still at work keep what they need.
    if (status == NOERROR && commit)
        Exec(db_, "PRAGMA wal_checkpoint(PASSIVE)");
    return status;
}

/* A copy's note, stored as given inside the batch; the counters follow in
 * RestoreCounters. */
Status SqliteStore::Restore(const NoteView &view)
{
    openTimesKept_ = false;
    if (!inBatch_)
        return ERR_BAD_ARGUMENT;
    if (batchStatus_ != NOERROR)
        return batchStatus_;
    std::vector<Item> items(view.itemCount);
    for (uint32_t i = 0; i < view.itemCount; i++) {
        const ItemView &v = view.items[i];
        items[i].name.assign(v.name, v.nameLength);
        items[i].type = v.type;
        items[i].summary = v.summary;
        items[i].value.assign(reinterpret_cast<const char *>(v.value), v.valueLength);
    }
    if (!BuildSummary(items, &summary_))
        return Finish(Fail(ERR_SUMMARY_TOO_LARGE), false);
    int rc = Prepare(db_, &restoreNote_,
                     "INSERT INTO notes(note_id, class, sequence, modified, deleted, summary) "
                     "VALUES(?1, ?2, ?3, ?4, 0, ?5)");
    if (rc != SQLITE_OK)
        return Finish(FromSqlite(rc), false);
    {
        Use use(restoreNote_.stmt);
        sqlite3_bind_int64(restoreNote_.stmt, 1, view.id);
        sqlite3_bind_int(restoreNote_.stmt, 2, view.noteClass);
        sqlite3_bind_int64(restoreNote_.stmt, 3, static_cast<int64_t>(view.sequence));
        sqlite3_bind_int64(restoreNote_.stmt, 4, view.modified);
        sqlite3_bind_blob(restoreNote_.stmt, 5, summary_.data(), static_cast<int>(summary_.size()),
                          SQLITE_STATIC);
        rc = sqlite3_step(restoreNote_.stmt);
        if (rc != SQLITE_DONE)
            return Finish(FromSqlite(rc), false);
    }
    return Finish(WriteItems(view.id, items), false);
}

Status SqliteStore::RestoreCounters(int64_t nextId, int64_t dataModified, int64_t nonDataModified)
{
    openTimesKept_ = false;
    if (!inBatch_)
        return ERR_BAD_ARGUMENT;
    if (batchStatus_ != NOERROR)
        return batchStatus_;
    int64_t next = 0;
    Status status = NextFreeNoteId(&next);
    if (status == NOERROR)
        status = WriteMeta("next_note_id", std::max(next, nextId));
    if (status == NOERROR)
        status = WriteMeta("data_modified", dataModified);
    if (status == NOERROR)
        status = WriteMeta("nondata_modified", nonDataModified);
    return Finish(status, false);
}

Status SqliteStore::Created(int64_t *created)
{
    int rc =
        QueryInt(db_, "SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'created'", created);
    return rc == SQLITE_ROW ? NOERROR : rc == SQLITE_DONE ? Fail(ERR_DB_DAMAGED) : FromSqlite(rc);
}

Status SqliteStore::NextFreeNoteId(int64_t *next)
{
    openTimesKept_ = false;
    int rc =
        QueryInt(db_,
                 "SELECT max(coalesce((SELECT value FROM meta WHERE key = 'next_note_id'), 1), "
                 "coalesce((SELECT max(note_id) FROM notes), 0) + 1)",
                 next);
    if (rc != SQLITE_ROW)
        return FromSqlite(rc);
    if (inBatch_ && batchNextId_ > *next)
        *next = batchNextId_;
    return NOERROR;
}

} // namespace

Status OpenAt(const std::string &path, std::unique_ptr<Store> *store)
{
    auto s = std::make_unique<SqliteStore>(path);
    Status status = s->Open();
    if (status != NOERROR)
        return status;
    *store = std::move(s);
    return NOERROR;
}

} // namespace nn::sqlite
