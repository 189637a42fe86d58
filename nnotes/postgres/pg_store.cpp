/*
 * pg_store.cpp - an open directory database on a PostgreSQL server: loads,
 * saves, deletes and batches, each on a connection of the pool.
 *
 * Every write takes the database's counter row first (nnotes.databases),
 * so writers of one database are ordered by its row lock, always in the
 * same order of locks (counter row, then notes), and a note's time, taken
 * from the counter, grows in commit order.  A save of a note someone else
 * stored since it was loaded is refused before anything is written.
 *
 * A batch keeps one connection and one transaction from NnBatchBegin to
 * NnBatchEnd.  It locks the counter row as it begins, so that what its
 * caller reads before the first write still holds when it writes, and
 * writes the counter back once at the end; new notes go to the server in COPY runs of
 * a few MiB, so an import of a million notes makes a few hundred round
 * trips, not millions.  A failure of the server inside a batch loses the
 * batch (its transaction is gone); a save refused for a conflict, a missing
 * or a deleted note leaves it going.
 *
 * Once the counter row is held, no one but the batch can change a note, so
 * what the batch reads stays true until it writes the note itself.  Then a
 * load reads ahead the notes that follow it in note-ID order (more at a time
 * while the loads go forward, as an import of an exported file does), and a
 * save of a note the batch has loaded is checked against what it read and
 * joins the COPY runs, its old rows deleted just before them: an update of
 * thousands of notes makes a few round trips, not several per note.
 *
 * In this file: COPY runs of
 * items (CopyIn, RunInOneTrip, ItemInserts); PgStore and its connections; loads and the
 * batch's read-ahead (LoadAhead, Load); saves (CheckStored, SaveOnce,
 * SaveInBatch, Flush); deletes; batches (BeginBatch, EndBatch); copying in
 * (Restore, RestoreCounters); opening (OpenAt, OpenInTransaction).
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/host.h"
#include "postgres/pg_common.h"
#include "postgres/pg_socket.h"

namespace nn::pg
{

namespace
{

constexpr size_t kCopyBytes = 4 << 20;   // buffered COPY data before it is sent
constexpr size_t kItemsPerInsert = 1000; // rows of one INSERT ... VALUES
constexpr int kReadAheadMost = 256;      // note IDs a load in a batch reads at most
constexpr size_t kKnownMost = 65536;     // stored versions a batch keeps at most

const char kServerNow[] = "(extract(epoch FROM statement_timestamp()) * 1000000)::bigint";

const unsigned char kEmptySummary[4] = {4, 0, 0, 0};

bool ValidItems(const Note &note)
{
    for (const Item &item : note.items)
        if (!ValidText(item.name))
            return false;
    return true;
}

/* The header of a COPY FROM STDIN in the binary format. */
void CopyHeader(std::string *out)
{
    static const char signature[11] = {'P', 'G', 'C', 'O', 'P', 'Y', '\n', '\377', '\r', '\n', 0};
    out->append(signature, sizeof signature);
    PutBe32(out, 0); // flags
    PutBe32(out, 0); // header extension
}

void CopyField(std::string *out, const void *data, size_t length)
{
    PutBe32(out, static_cast<int32_t>(length));
    out->append(static_cast<const char *>(data), length);
}
void CopyInt8(std::string *out, int64_t v)
{
    PutBe32(out, 8);
    PutBe64(out, v);
}
void CopyInt4(std::string *out, int32_t v)
{
    PutBe32(out, 4);
    PutBe32(out, v);
}
void CopyBool(std::string *out, bool v)
{
    PutBe32(out, 1);
    out->push_back(v ? 1 : 0);
}

/* Sends one COPY FROM STDIN of `data` (rows without header and trailer). */
Status CopyIn(PGconn *conn, const char *sql, const std::string &data)
{
    Result r(ExecQuery(conn, sql));
    if (PQresultStatus(r.get()) != PGRES_COPY_IN)
        return FromResult(conn, r.get());
    std::string header;
    CopyHeader(&header);
    std::string trailer;
    PutBe16(&trailer, -1);
    if (PQputCopyData(conn, header.data(), static_cast<int>(header.size())) != 1 ||
        PQputCopyData(conn, data.data(), static_cast<int>(data.size())) != 1 ||
        PQputCopyData(conn, trailer.data(), static_cast<int>(trailer.size())) != 1 ||
        PQputCopyEnd(conn, nullptr) != 1) {
        r = GetResult(conn);
        return FromResult(conn, r.get());
    }
    r = GetResult(conn);
    Status status =
        PQresultStatus(r.get()) == PGRES_COMMAND_OK ? NOERROR : FromResult(conn, r.get());
    while (PGresult *more = GetResult(conn))
        PQclear(more);
    return status;
}

/* One command of RunInOneTrip. */
struct Command {
    std::string sql;
    Params params;
};

/* Runs `commands` in one round trip to the server, in order (a pipeline:
 * all are sent, then their results read); the status of the first that
 * failed, after which the server runs none of the rest, or NOERROR.  Each
 * command's result in *results when given.  For the few commands of a
 * short write, whose round trips cost more than the commands themselves:
 * for example BEGIN and the counter row's UPDATE. */
Status RunInOneTrip(PGconn *conn, const std::vector<Command> &commands,
                    std::vector<Result> *results = nullptr)
{
    std::vector<Result> held(commands.size());
    if (PQenterPipelineMode(conn) != 1)
        return FromResult(conn, nullptr);
    size_t sent = 0;
    while (sent < commands.size() && commands[sent].params.Send(conn, commands[sent].sql.c_str()))
        sent++;
    Status status = NOERROR;
    if (sent < commands.size() || PQpipelineSync(conn) != 1)
        status = FromResult(conn, nullptr);
    // Each command's result ends with a null; the pipeline's with its sync.
    for (size_t i = 0; i < sent && status == NOERROR; i++) {
        held[i] = GetResult(conn);
        ExecStatusType s = PQresultStatus(held[i].get());
        if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK)
            status = FromResult(conn, held[i].get());
        else if (PGresult *extra = GetResult(conn))
            PQclear(extra);
    }
    if (status != NOERROR) {
        // Whatever of the pipeline is left: the rest is skipped, up to the sync.
        while (PQstatus(conn) == CONNECTION_OK) {
            Result r(GetResult(conn));
            if (PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC)
                break;
        }
    } else if (sent > 0) {
        Result sync(GetResult(conn));
        if (PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC)
            status = FromResult(conn, sync.get());
    }
    if (PQexitPipelineMode(conn) != 1 && status == NOERROR)
        status = FromResult(conn, nullptr);
    if (results != nullptr)
        *results = std::move(held);
    return status;
}

/* The commands that insert the items of a note, in item order. */
void ItemInserts(int64_t dbId, NoteId id, const std::vector<Item> &items,
                 std::vector<Command> *commands)
{
    for (size_t first = 0; first < items.size(); first += kItemsPerInsert) {
        size_t last = std::min(items.size(), first + kItemsPerInsert);
        std::string sql =
            "INSERT INTO nnotes.items(db_id, note_id, seq, summary, type, name, value) VALUES ";
        Params p;
        p.Int(dbId).Int(id);
        int n = 3;
        for (size_t i = first; i < last; i++) {
            const Item &item = items[i];
            char row[160];
            snprintf(row, sizeof row, "%s($1, $2, %zu, $%d::boolean, $%d::integer, $%d, $%d)",
                     i == first ? "" : ", ", i + 1, n, n + 1, n + 2, n + 3);
            sql += row;
            n += 4;
            p.Bool(item.summary)
                .Int(item.type)
                .Text(item.name)
                .Bytes(item.value.data(), item.value.size());
        }
        commands->push_back({std::move(sql), std::move(p)});
    }
}

class PgStore final : public Store
{
  public:
    PgStore(std::string uri, int64_t dbId) : uri_(std::move(uri)), dbId_(dbId) {}
    /* With the times the lookup that found the database read. */
    PgStore(std::string uri, int64_t dbId, int64_t dataModified, int64_t nonDataModified)
        : uri_(std::move(uri)), dbId_(dbId), timesKept_(true), keptData_(dataModified),
          keptNonData_(nonDataModified)
    {
    }
    ~PgStore() override
    {
        // A batch still open goes with its connection; the watch's is never
        // handed back to the pool, since it listens.
        listen_.Discard();
    }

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
    Status WaitForChange(uint32_t timeoutMillis, bool *changed) override;

    /* Takes over a connection inside a transaction as the batch's. */
    void AdoptBatch(Connection conn);

  private:
    /* What the batch knows of a stored note while it holds the counter. */
    struct Stored {
        uint64_t sequence;
        uint16_t noteClass;
    };

    void QueueNote(int64_t id, uint16_t noteClass, int64_t sequence, int64_t stamp,
                   const std::vector<Item> &items);
    Status LoadAhead(PGconn *conn, NoteId id, Note *note);
    void Forget(NoteId id);
    void ClearBatchState();
    /* The connection of the batch, or one taken for this call. */
    Status Use(Connection *taken, PGconn **conn);
    Status LockCounter(PGconn *conn);
    Status KeepCounter(const PGresult *r);
    int64_t NextStamp();
    Status Flush(PGconn *conn);
    Status CheckStored(PGconn *conn, NoteId id, const uint64_t *expected, uint64_t *stored,
                       uint16_t *noteClass);
    void ReplaceCommands(const Note &note, uint64_t sequence, int64_t stamp,
                         std::vector<Command> *commands) const;
    Status WriteExisting(PGconn *conn, Note *note, bool force, int64_t stamp);
    Status SaveOnce(PGconn *conn, Note *note, bool force);
    Status SaveInBatch(PGconn *conn, Note *note, bool force);
    Status DeleteOnce(PGconn *conn, NoteId id, uint64_t sequence);
    Status WriteDeleted(PGconn *conn, NoteId id, uint64_t sequence, int64_t stamp);
    Status LoseBatch(Status status);
    Status StartListening();
    bool TakeNotices(bool *any);

    std::string uri_;
    int64_t dbId_;
    std::string summary_; // scratch for the summary of the note being saved

    bool inBatch_ = false;
    Connection batch_;
    Status batchStatus_ = NOERROR; // the failure that lost the batch
    bool locked_ = false;          // the counter row is held
    int64_t lastStamp_ = 0, clockOffset_ = 0, nextId_ = 0;
    int64_t dataStamp_ = 0, nonDataStamp_ = 0;
    // The times the lookup read, kept for the first Times after the open,
    // until anything else is asked of the store.
    bool timesKept_ = false;
    int64_t keptData_ = 0, keptNonData_ = 0;
    std::string copyNotes_, copyItems_;
    std::unordered_set<NoteId> queued_; // notes with rows in the COPY runs
    std::vector<NoteId> replaced_;      // stored notes whose rows go before the runs
    std::unordered_map<NoteId, Stored> known_;
    std::unordered_map<NoteId, Note> ahead_; // read ahead, not loaded yet
    std::unordered_set<NoteId> aheadDeleted_;
    int readAhead_ = 1;    // notes the next load that misses reads
    NoteId aheadLast_ = 0; // the last note ID the last read ahead covered

    std::mutex listenMutex_; // one wait at a time on listen_
    Connection listen_;      // LISTENs on ChangeChannel(dbId_), outside the pool
};

Status PgStore::Use(Connection *taken, PGconn **conn)
{
    timesKept_ = false;
    if (inBatch_) {
        if (batchStatus_ != NOERROR)
            return batchStatus_;
        *conn = batch_.get();
        return NOERROR;
    }
    Status status = Connect(uri_, taken);
    *conn = taken->get();
    return status;
}

Status PgStore::Times(int64_t *dataModified, int64_t *nonDataModified)
{
    if (timesKept_) {
        timesKept_ = false;
        *dataModified = keptData_;
        *nonDataModified = keptNonData_;
        return NOERROR;
    }
    *dataModified = *nonDataModified = 0;
    Connection taken;
    PGconn *conn = nullptr;
    Status status = Use(&taken, &conn);
    if (status != NOERROR)
        return status;
    Result r;
    status = Params().Int(dbId_).Exec(
        conn, "SELECT data_modified, nondata_modified FROM nnotes.databases WHERE db_id = $1", &r);
    if (status != NOERROR)
        return inBatch_ ? LoseBatch(status) : status;
    if (PQntuples(r.get()) != 1)
        return Fail(ERR_NO_SUCH_DATABASE);
    *dataModified = GetInt8(r.get(), 0, 0);
    *nonDataModified = GetInt8(r.get(), 0, 1);
    return NOERROR;
}

Status PgStore::Created(int64_t *created)
{
    Connection taken;
    PGconn *conn = nullptr;
    Status status = Use(&taken, &conn);
    if (status != NOERROR)
        return status;
    Result r;
    status =
        Params().Int(dbId_).Exec(conn, "SELECT created FROM nnotes.databases WHERE db_id = $1", &r);
    if (status != NOERROR)
        return inBatch_ ? LoseBatch(status) : status;
    if (PQntuples(r.get()) != 1)
        return Fail(ERR_NO_SUCH_DATABASE);
    *created = GetInt8(r.get(), 0, 0);
    return NOERROR;
}

Status PgStore::Scan(const ScanRequest &request, ScanSink &sink, int64_t *snapshotTime)
{
    timesKept_ = false;
    // Always a connection of its own: the sink may load and save meanwhile,
    // and a batch's uncommitted notes are not part of any snapshot.
    Connection conn;
    Status status = Connect(uri_, &conn);
    if (status != NOERROR)
        return status;
    return ScanOn(conn.get(), dbId_, request, sink, snapshotTime);
}

/* Drops what the batch read of a note it is about to write. */
void PgStore::Forget(NoteId id)
{
    known_.erase(id);
    ahead_.erase(id);
    aheadDeleted_.erase(id);
}

/* Forgets everything a batch kept: its COPY runs and what it read. */
void PgStore::ClearBatchState()
{
    copyNotes_.clear();
    copyItems_.clear();
    queued_.clear();
    replaced_.clear();
    known_.clear();
    ahead_.clear();
    aheadDeleted_.clear();
    readAhead_ = 1;
    aheadLast_ = 0;
}

/* A load inside a batch that holds the counter: from what was read ahead,
 * or read with the notes whose IDs follow it.  Loads that go forward past
 * what was read ahead read twice as many IDs each time, up to
 * kReadAheadMost; any other starts again at one. */
Status PgStore::LoadAhead(PGconn *conn, NoteId id, Note *note)
{
    auto found = ahead_.find(id);
    if (found != ahead_.end()) {
        *note = std::move(found->second);
        ahead_.erase(found);
        return NOERROR;
    }
    if (aheadDeleted_.count(id) != 0)
        return Fail(ERR_NOTE_DELETED);
    if (queued_.count(id) != 0) {
        Status status = Flush(conn);
        if (status != NOERROR)
            return status;
    }
    readAhead_ = id > aheadLast_ && aheadLast_ != 0 ? std::min(readAhead_ * 2, kReadAheadMost) : 1;
    ahead_.clear();
    aheadDeleted_.clear();
    if (known_.size() > kKnownMost)
        known_.clear(); // saves of those notes are checked on the server instead
    // The notes of a range of note IDs, each followed by its items: two
    // scans of that range by the tables' keys and no join, so that the
    // plan stays cheap whatever the planner believes of the tables' sizes.
    NoteId last =
        static_cast<NoteId>(std::min<int64_t>(int64_t(id) + readAhead_ - 1, kNoteIdLimit - 1));
    Result r;
    Status status = Params().Int(dbId_).Int(id).Int(last).Exec(
        conn,
        "SELECT note_id, 0 AS kind, class, sequence, modified, deleted, NULL::integer AS seq, "
        "NULL::boolean, NULL::integer, NULL::text, NULL::bytea FROM nnotes.notes "
        "WHERE db_id = $1 AND note_id BETWEEN $2 AND $3 UNION ALL "
        "SELECT note_id, 1, NULL, NULL, NULL, NULL, seq, summary, type, name, value "
        "FROM nnotes.items WHERE db_id = $1 AND note_id BETWEEN $2 AND $3 ORDER BY 1, 2, 7",
        &r);
    if (status != NOERROR)
        return status;
    const PGresult *res = r.get();
    int rows = PQntuples(res);
    aheadLast_ = last;
    for (int row = 0; row < rows;) {
        NoteId at = static_cast<NoteId>(GetInt4(res, row, 0));
        if (GetInt4(res, row, 1) != 0) {
            row++; // items of no note: never read as a note
            continue;
        }
        bool deleted = GetBool(res, row, 5);
        bool stale = queued_.count(at) != 0; // the batch has rows of its own for it
        Note read;
        read.id = at;
        read.noteClass = static_cast<uint16_t>(GetInt4(res, row, 2));
        read.sequence = static_cast<uint64_t>(GetInt8(res, row, 3));
        read.modified = GetInt8(res, row, 4);
        for (row++; row < rows && static_cast<NoteId>(GetInt4(res, row, 0)) == at; row++) {
            Item item;
            item.summary = GetBool(res, row, 7);
            item.type = static_cast<uint16_t>(GetInt4(res, row, 8));
            item.name.assign(PQgetvalue(res, row, 9),
                             static_cast<size_t>(PQgetlength(res, row, 9)));
            item.value.assign(PQgetvalue(res, row, 10),
                              static_cast<size_t>(PQgetlength(res, row, 10)));
            read.items.push_back(std::move(item));
        }
        if (stale)
            continue;
        if (deleted) {
            aheadDeleted_.insert(at);
            continue;
        }
        known_[at] = Stored{read.sequence, read.noteClass};
        ahead_.emplace(at, std::move(read));
    }
    found = ahead_.find(id);
    if (found == ahead_.end())
        return Fail(aheadDeleted_.count(id) != 0 ? ERR_NOTE_DELETED : ERR_NOTE_MISSING);
    *note = std::move(found->second);
    ahead_.erase(found);
    return NOERROR;
}

Status PgStore::Load(NoteId id, Note *note)
{
    Connection taken;
    PGconn *conn = nullptr;
    Status status = Use(&taken, &conn);
    if (status != NOERROR)
        return status;
    if (inBatch_ && locked_) {
        if ((status = LoadAhead(conn, id, note)) != NOERROR)
            return LoseBatch(status);
        return NOERROR;
    }
    if (inBatch_ && (status = Flush(conn)) != NOERROR)
        return LoseBatch(status);
    // The note and its items in one statement: one snapshot.
    Result r;
    status = Params().Int(dbId_).Int(id).Exec(
        conn,
        "SELECT n.class, n.sequence, n.modified, n.deleted, i.summary, i.type, i.name, i.value "
        "FROM nnotes.notes n LEFT JOIN nnotes.items i "
        "ON i.db_id = n.db_id AND i.note_id = n.note_id "
        "WHERE n.db_id = $1 AND n.note_id = $2 ORDER BY i.seq",
        &r);
    if (status != NOERROR)
        return inBatch_ ? LoseBatch(status) : status;
    const PGresult *res = r.get();
    int rows = PQntuples(res);
    if (rows == 0)
        return Fail(ERR_NOTE_MISSING);
    if (GetBool(res, 0, 3))
        return Fail(ERR_NOTE_DELETED);
    note->id = id;
    note->noteClass = static_cast<uint16_t>(GetInt4(res, 0, 0));
    note->sequence = static_cast<uint64_t>(GetInt8(res, 0, 1));
    note->modified = GetInt8(res, 0, 2);
    note->items.clear();
    for (int row = 0; row < rows; row++) {
        if (PQgetisnull(res, row, 5))
            continue; // a note without items
        Item item;
        item.summary = GetBool(res, row, 4);
        item.type = static_cast<uint16_t>(GetInt4(res, row, 5));
        item.name.assign(PQgetvalue(res, row, 6), static_cast<size_t>(PQgetlength(res, row, 6)));
        item.value.assign(PQgetvalue(res, row, 7), static_cast<size_t>(PQgetlength(res, row, 7)));
        note->items.push_back(std::move(item));
    }
    return NOERROR;
}

/* The command that reads what CheckedStored looks at. */
Command StoredCommand(int64_t dbId, NoteId id)
{
    return {"SELECT sequence, deleted, class FROM nnotes.notes WHERE db_id = $1 AND note_id = $2",
            Params().Int(dbId).Int(id)};
}

/* Looks at the stored note before a change, as StoredCommand read it: a
 * note missing, deleted, or (when `expected` is given) of another version
 * is refused. */
Status CheckedStored(const PGresult *r, const uint64_t *expected, uint64_t *stored,
                     uint16_t *noteClass)
{
    if (PQntuples(r) == 0)
        return Fail(ERR_NOTE_MISSING);
    if (GetBool(r, 0, 1))
        return Fail(ERR_NOTE_DELETED);
    *stored = static_cast<uint64_t>(GetInt8(r, 0, 0));
    *noteClass = static_cast<uint16_t>(GetInt4(r, 0, 2));
    if (expected != nullptr && *stored != *expected)
        return static_cast<Status>(ERR_NOTE_CONFLICT | STS_SERVER | STS_RETRY);
    return NOERROR;
}

/* Looks at the stored note before a change, inside the writing transaction
 * (the counter row is held, so no other writer can change it meanwhile). */
Status PgStore::CheckStored(PGconn *conn, NoteId id, const uint64_t *expected, uint64_t *stored,
                            uint16_t *noteClass)
{
    Command read = StoredCommand(dbId_, id);
    Result r;
    Status status = read.params.Exec(conn, read.sql.c_str(), &r);
    if (status != NOERROR)
        return status;
    return CheckedStored(r.get(), expected, stored, noteClass);
}

/* The commands that replace a stored note's version (`sequence`), time,
 * summary and items. */
void PgStore::ReplaceCommands(const Note &note, uint64_t sequence, int64_t stamp,
                              std::vector<Command> *commands) const
{
    commands->push_back({"UPDATE nnotes.notes SET sequence = $3, modified = $4, summary = $5 "
                         "WHERE db_id = $1 AND note_id = $2",
                         Params()
                             .Int(dbId_)
                             .Int(note.id)
                             .Int(static_cast<int64_t>(sequence))
                             .Int(stamp)
                             .Bytes(summary_.data(), summary_.size())});
    commands->push_back({"DELETE FROM nnotes.items WHERE db_id = $1 AND note_id = $2",
                         Params().Int(dbId_).Int(note.id)});
    ItemInserts(dbId_, note.id, note.items, commands);
}

/* Replaces a stored note's version, time, summary and items; the check
 * comes first and refuses before anything is written. */
Status PgStore::WriteExisting(PGconn *conn, Note *note, bool force, int64_t stamp)
{
    uint64_t stored = 0;
    uint16_t storedClass = 0;
    Status status =
        CheckStored(conn, note->id, force ? nullptr : &note->sequence, &stored, &storedClass);
    if (status != NOERROR)
        return status;
    std::vector<Command> replace;
    ReplaceCommands(*note, stored + 1, stamp, &replace);
    if ((status = RunInOneTrip(conn, replace)) != NOERROR)
        return status;
    note->sequence = stored + 1;
    note->modified = stamp;
    return NOERROR;
}

/* A failure of the server inside a batch: its transaction is gone. */
Status PgStore::LoseBatch(Status status)
{
    if (!inBatch_ || batchStatus_ != NOERROR)
        return status;
    uint16_t number = status & ERR_MASK;
    if (number == ERR_NOTE_MISSING || number == ERR_NOTE_DELETED || number == ERR_NOTE_CONFLICT)
        return status; // refused before anything was written: the batch goes on
    batchStatus_ = status;
    if (PQstatus(batch_.get()) == CONNECTION_OK)
        Exec(batch_.get(), "ROLLBACK");
    ClearBatchState();
    return status;
}

Status PgStore::SaveOnce(PGconn *conn, Note *note, bool force)
{
    bool isNew = note->id == 0;
    bool data = note->noteClass == NOTE_CLASS_DOCUMENT;
    // The counter row first: the lock that orders the writers, the note's
    // time and, for a new note, its ID (past any ID in use); with a stored
    // note, what is stored of it.  Then the writes and COMMIT: two round
    // trips in all.
    // An update leaves the next note ID alone, and its statement names
    // nothing of it: a new server process looks up every function and
    // table a statement names the first time, and a short run pays for each.
    std::string counter =
        std::string("UPDATE nnotes.databases SET last_stamp = greatest(last_stamp + 1, ") +
        kServerNow + "), " + (data ? "data_modified" : "nondata_modified") +
        " = greatest(last_stamp + 1, " + kServerNow + ")";
    if (isNew)
        counter += ", next_note_id = greatest(next_note_id, (SELECT coalesce(max(note_id), 0) + 1 "
                   "FROM nnotes.notes WHERE db_id = $1)) + 1";
    counter += " WHERE db_id = $1 RETURNING last_stamp, next_note_id - 1";
    std::vector<Command> commands;
    commands.push_back({"BEGIN", Params()});
    commands.push_back({std::move(counter), Params().Int(dbId_)});
    if (!isNew)
        commands.push_back(StoredCommand(dbId_, note->id));
    std::vector<Result> r;
    Status status = RunInOneTrip(conn, commands, &r);
    if (status != NOERROR)
        return status;
    if (PQntuples(r[1].get()) != 1)
        return Fail(ERR_NO_SUCH_DATABASE);
    int64_t stamp = GetInt8(r[1].get(), 0, 0);
    commands.clear();
    uint64_t sequence = 1;
    if (isNew) {
        int64_t id = GetInt8(r[1].get(), 0, 1);
        if (id < 1 || id >= kNoteIdLimit)
            return Fail(ERR_DISK_FULL);
        note->id = static_cast<NoteId>(id);
        commands.push_back({"INSERT INTO nnotes.notes(db_id, note_id, class, sequence, "
                            "modified, deleted, summary) VALUES($1, $2, $3, 1, $4, false, $5)",
                            Params()
                                .Int(dbId_)
                                .Int(id)
                                .Int(note->noteClass)
                                .Int(stamp)
                                .Bytes(summary_.data(), summary_.size())});
        ItemInserts(dbId_, note->id, note->items, &commands);
    } else {
        uint64_t stored = 0;
        uint16_t storedClass = 0;
        if ((status = CheckedStored(r[2].get(), force ? nullptr : &note->sequence, &stored,
                                    &storedClass)) != NOERROR)
            return status;
        sequence = stored + 1;
        ReplaceCommands(*note, sequence, stamp, &commands);
    }
    commands.push_back({"COMMIT", Params()});
    if ((status = RunInOneTrip(conn, commands)) != NOERROR)
        return status;
    note->sequence = sequence;
    note->modified = stamp;
    return NOERROR;
}

/* The statement that locks the database's counter row ($1 its db_id) and
 * reads what a batch keeps of it: the last time given, the next free note
 * ID and the server's clock. */
std::string CounterLockSql()
{
    return std::string("SELECT last_stamp, greatest(next_note_id, (SELECT "
                       "coalesce(max(note_id), 0) + 1 FROM nnotes.notes WHERE db_id = $1)), ") +
           kServerNow + " FROM nnotes.databases WHERE db_id = $1 FOR UPDATE";
}

/* Keeps what the counter row's lock read (CounterLockSql). */
Status PgStore::KeepCounter(const PGresult *r)
{
    if (PQntuples(r) != 1)
        return Fail(ERR_NO_SUCH_DATABASE);
    lastStamp_ = GetInt8(r, 0, 0);
    nextId_ = GetInt8(r, 0, 1);
    clockOffset_ = GetInt8(r, 0, 2) - MonotonicMicros();
    locked_ = true;
    return NOERROR;
}

Status PgStore::LockCounter(PGconn *conn)
{
    if (locked_)
        return NOERROR;
    Result r;
    Status status = Params().Int(dbId_).Exec(conn, CounterLockSql().c_str(), &r);
    return status != NOERROR ? status : KeepCounter(r.get());
}

/* The next time inside a batch: the server's clock as it was when the
 * counter was locked, carried on by this machine's steady clock. */
int64_t PgStore::NextStamp()
{
    int64_t now = clockOffset_ + MonotonicMicros();
    lastStamp_ = now > lastStamp_ ? now : lastStamp_ + 1;
    return lastStamp_;
}

Status PgStore::Flush(PGconn *conn)
{
    Status status = NOERROR;
    if (!replaced_.empty()) {
        // The stored rows of the notes the runs hold a new version of.
        std::string ids = "{";
        for (NoteId id : replaced_)
            ids += (ids.size() > 1 ? "," : "") + std::to_string(id);
        ids += "}";
        Result r;
        status = Params().Int(dbId_).Text(ids).Exec(
            conn,
            "WITH gone AS (DELETE FROM nnotes.items WHERE db_id = $1 AND "
            "note_id = ANY($2::integer[])) "
            "DELETE FROM nnotes.notes WHERE db_id = $1 AND note_id = ANY($2::integer[])",
            &r);
    }
    if (status == NOERROR && !copyNotes_.empty())
        status = CopyIn(conn,
                        "COPY nnotes.notes(db_id, note_id, class, sequence, modified, deleted, "
                        "summary) FROM STDIN (FORMAT binary)",
                        copyNotes_);
    if (status == NOERROR && !copyItems_.empty())
        status = CopyIn(conn,
                        "COPY nnotes.items(db_id, note_id, seq, summary, type, name, value) "
                        "FROM STDIN (FORMAT binary)",
                        copyItems_);
    copyNotes_.clear();
    copyItems_.clear();
    queued_.clear();
    replaced_.clear();
    return status;
}

/* Adds a new note and its items to the COPY runs of the batch; the note's
 * summary is in summary_. */
void PgStore::QueueNote(int64_t id, uint16_t noteClass, int64_t sequence, int64_t stamp,
                        const std::vector<Item> &items)
{
    queued_.insert(static_cast<NoteId>(id));
    std::string &n = copyNotes_;
    PutBe16(&n, 7);
    CopyInt8(&n, dbId_);
    CopyInt4(&n, static_cast<int32_t>(id));
    CopyInt4(&n, noteClass);
    CopyInt8(&n, sequence);
    CopyInt8(&n, stamp);
    CopyBool(&n, false);
    CopyField(&n, summary_.data(), summary_.size());
    int32_t seq = 0;
    for (const Item &item : items) {
        std::string &i = copyItems_;
        PutBe16(&i, 7);
        CopyInt8(&i, dbId_);
        CopyInt4(&i, static_cast<int32_t>(id));
        CopyInt4(&i, ++seq);
        CopyBool(&i, item.summary);
        CopyInt4(&i, item.type);
        CopyField(&i, item.name.data(), item.name.size());
        CopyField(&i, item.value.data(), item.value.size());
    }
}

Status PgStore::SaveInBatch(PGconn *conn, Note *note, bool force)
{
    Status status = LockCounter(conn);
    if (status != NOERROR)
        return status;
    int64_t stamp = 0;
    if (note->id == 0) {
        if (nextId_ >= kNoteIdLimit)
            return Fail(ERR_DISK_FULL);
        int64_t id = nextId_++;
        stamp = NextStamp();
        QueueNote(id, note->noteClass, 1, stamp, note->items);
        if (copyNotes_.size() + copyItems_.size() >= kCopyBytes &&
            (status = Flush(conn)) != NOERROR)
            return status;
        note->id = static_cast<NoteId>(id);
        note->sequence = 1;
        note->modified = stamp;
    } else if (auto known = known_.find(note->id); known != known_.end()) {
        // Read by this batch under the counter: checked here, written with
        // the next COPY runs.
        Stored stored = known->second;
        if (!force && stored.sequence != note->sequence)
            return static_cast<Status>(ERR_NOTE_CONFLICT | STS_SERVER | STS_RETRY);
        if (queued_.count(note->id) != 0 && (status = Flush(conn)) != NOERROR)
            return status;
        Forget(note->id);
        stamp = NextStamp();
        QueueNote(note->id, stored.noteClass, static_cast<int64_t>(stored.sequence + 1), stamp,
                  note->items);
        replaced_.push_back(note->id);
        if (copyNotes_.size() + copyItems_.size() >= kCopyBytes &&
            (status = Flush(conn)) != NOERROR)
            return status;
        note->sequence = stored.sequence + 1;
        note->modified = stamp;
    } else {
        if ((status = Flush(conn)) != NOERROR)
            return status;
        Forget(note->id);
        stamp = NextStamp();
        if ((status = WriteExisting(conn, note, force, stamp)) != NOERROR)
            return status;
    }
    (note->noteClass == NOTE_CLASS_DOCUMENT ? dataStamp_ : nonDataStamp_) = stamp;
    return NOERROR;
}

Status PgStore::Save(Note *note, bool force)
{
    if (!ValidItems(*note))
        return ERR_BAD_ARGUMENT; // an item name the server's text cannot hold
    Connection taken;
    PGconn *conn = nullptr;
    Status status = Use(&taken, &conn);
    if (status != NOERROR)
        return status;
    if (!BuildSummary(note->items, &summary_))
        return ERR_SUMMARY_TOO_LARGE;
    Note saved = *note;
    if (inBatch_) {
        if ((status = SaveInBatch(conn, &saved, force)) != NOERROR)
            return LoseBatch(status);
    } else if ((status = SaveOnce(conn, &saved, force)) != NOERROR) {
        if (PQstatus(conn) == CONNECTION_OK)
            Exec(conn, "ROLLBACK");
        return status;
    }
    *note = std::move(saved);
    return NOERROR;
}

Status PgStore::DeleteOnce(PGconn *conn, NoteId id, uint64_t sequence)
{
    Status status = Exec(conn, "BEGIN");
    if (status != NOERROR)
        return status;
    Result r;
    std::string sql = std::string("UPDATE nnotes.databases SET last_stamp = greatest(last_stamp "
                                  "+ 1, ") +
                      kServerNow + ") WHERE db_id = $1 RETURNING last_stamp";
    if ((status = Params().Int(dbId_).Exec(conn, sql.c_str(), &r)) != NOERROR)
        return status;
    if (PQntuples(r.get()) != 1)
        return Fail(ERR_NO_SUCH_DATABASE);
    if ((status = WriteDeleted(conn, id, sequence, GetInt8(r.get(), 0, 0))) != NOERROR)
        return status;
    return Exec(conn, "COMMIT");
}

/* Marks the note deleted and drops its items; the check comes first and
 * refuses before anything is written. */
Status PgStore::WriteDeleted(PGconn *conn, NoteId id, uint64_t sequence, int64_t stamp)
{
    uint64_t stored = 0;
    uint16_t noteClass = 0;
    Status status = CheckStored(conn, id, sequence != 0 ? &sequence : nullptr, &stored, &noteClass);
    if (status != NOERROR)
        return status;
    Result r;
    if ((status = Params()
                      .Int(dbId_)
                      .Int(id)
                      .Int(stamp)
                      .Bytes(kEmptySummary, sizeof kEmptySummary)
                      .Exec(conn,
                            "UPDATE nnotes.notes SET deleted = true, sequence = sequence + 1, "
                            "modified = $3, summary = $4 WHERE db_id = $1 AND note_id = $2",
                            &r)) != NOERROR)
        return status;
    if ((status = Params().Int(dbId_).Int(id).Exec(
             conn, "DELETE FROM nnotes.items WHERE db_id = $1 AND note_id = $2", &r)) != NOERROR)
        return status;
    bool data = noteClass == NOTE_CLASS_DOCUMENT;
    if (inBatch_) {
        (data ? dataStamp_ : nonDataStamp_) = stamp;
        return NOERROR;
    }
    return Params().Int(dbId_).Int(stamp).Exec(
        conn,
        data ? "UPDATE nnotes.databases SET data_modified = $2 WHERE db_id = $1"
             : "UPDATE nnotes.databases SET nondata_modified = $2 WHERE db_id = $1",
        &r);
}

Status PgStore::Delete(NoteId id, uint64_t sequence)
{
    Connection taken;
    PGconn *conn = nullptr;
    Status status = Use(&taken, &conn);
    if (status != NOERROR)
        return status;
    if (inBatch_) {
        Forget(id);
        if ((status = LockCounter(conn)) == NOERROR && (status = Flush(conn)) == NOERROR)
            status = WriteDeleted(conn, id, sequence, NextStamp());
        return status == NOERROR ? NOERROR : LoseBatch(status);
    }
    status = DeleteOnce(conn, id, sequence);
    if (status != NOERROR && PQstatus(conn) == CONNECTION_OK)
        Exec(conn, "ROLLBACK");
    return status;
}

Status PgStore::BeginBatch()
{
    timesKept_ = false;
    if (inBatch_)
        return ERR_BAD_ARGUMENT;
    // The counter row is locked with the transaction's start, in the same
    // round trip: from then on no one else writes the database until the
    // batch ends, so what the caller reads first (import --key looks at
    // every key) still holds when it writes.
    Connection conn;
    Status status = Connect(uri_, &conn);
    std::vector<Result> results;
    if (status == NOERROR)
        status = RunInOneTrip(
            conn.get(), {{"BEGIN", Params()}, {CounterLockSql(), Params().Int(dbId_)}}, &results);
    if (status != NOERROR) {
        conn.Discard();
        return status;
    }
    AdoptBatch(std::move(conn));
    if ((status = KeepCounter(results[1].get())) != NOERROR)
        EndBatch(false);
    return status;
}

void PgStore::AdoptBatch(Connection conn)
{
    batch_ = std::move(conn);
    inBatch_ = true;
    batchStatus_ = NOERROR;
    locked_ = false;
    dataStamp_ = nonDataStamp_ = 0;
    ClearBatchState();
}

Status PgStore::EndBatch(bool commit)
{
    if (!inBatch_)
        return ERR_BAD_ARGUMENT;
    PGconn *conn = batch_.get();
    Status status = batchStatus_;
    if (status == NOERROR && commit) {
        status = Flush(conn);
        if (status == NOERROR && locked_) {
            Result r;
            status =
                Params()
                    .Int(dbId_)
                    .Int(lastStamp_)
                    .Int(nextId_)
                    .Int(dataStamp_)
                    .Int(nonDataStamp_)
                    .Exec(
                        conn,
                        "UPDATE nnotes.databases SET last_stamp = $2, next_note_id = $3, "
                        "data_modified = CASE WHEN $4::bigint <> 0 THEN $4 ELSE data_modified END, "
                        "nondata_modified = CASE WHEN $5::bigint <> 0 THEN $5 "
                        "ELSE nondata_modified END WHERE db_id = $1",
                        &r);
        }
        if (status == NOERROR)
            status = Exec(conn, "COMMIT");
    }
    if (batchStatus_ == NOERROR && (status != NOERROR || !commit) &&
        PQstatus(conn) == CONNECTION_OK)
        Exec(conn, "ROLLBACK");
    inBatch_ = false;
    locked_ = false;
    ClearBatchState();
    batch_ = Connection(); // back to the pool when it is idle, else closed
    return status;
}

Status PgStore::Restore(const NoteView &view)
{
    if (!inBatch_)
        return ERR_BAD_ARGUMENT;
    if (batchStatus_ != NOERROR)
        return batchStatus_;
    if (view.id == 0 || view.id >= kNoteIdLimit)
        return ERR_BAD_ARGUMENT;
    Note note;
    note.noteClass = view.noteClass;
    for (uint32_t i = 0; i < view.itemCount; i++) {
        const ItemView &v = view.items[i];
        Item item;
        item.name.assign(v.name, v.nameLength);
        item.type = v.type;
        item.summary = v.summary;
        item.value.assign(reinterpret_cast<const char *>(v.value), v.valueLength);
        note.items.push_back(std::move(item));
    }
    if (!ValidItems(note))
        return LoseBatch(ERR_BAD_ARGUMENT);
    Status status = LockCounter(batch_.get());
    if (status != NOERROR)
        return LoseBatch(status);
    if (!BuildSummary(note.items, &summary_))
        return LoseBatch(ERR_SUMMARY_TOO_LARGE | STS_SERVER);
    QueueNote(view.id, view.noteClass, static_cast<int64_t>(view.sequence), view.modified,
              note.items);
    if (view.id >= nextId_)
        nextId_ = int64_t(view.id) + 1;
    if (view.modified > lastStamp_)
        lastStamp_ = view.modified;
    if (copyNotes_.size() + copyItems_.size() >= kCopyBytes &&
        (status = Flush(batch_.get())) != NOERROR)
        return LoseBatch(status);
    return NOERROR;
}

Status PgStore::RestoreCounters(int64_t nextId, int64_t dataModified, int64_t nonDataModified)
{
    if (!inBatch_)
        return ERR_BAD_ARGUMENT;
    if (batchStatus_ != NOERROR)
        return batchStatus_;
    Status status = LockCounter(batch_.get());
    if (status != NOERROR)
        return LoseBatch(status);
    if (nextId > nextId_)
        nextId_ = nextId;
    dataStamp_ = dataModified;
    nonDataStamp_ = nonDataModified;
    lastStamp_ = std::max({lastStamp_, dataModified, nonDataModified});
    return NOERROR;
}

Status PgStore::NextFreeNoteId(int64_t *next)
{
    Connection taken;
    PGconn *conn = nullptr;
    Status status = Use(&taken, &conn);
    if (status == NOERROR && inBatch_ && (status = Flush(conn)) != NOERROR)
        return LoseBatch(status);
    if (status != NOERROR)
        return status;
    Result r;
    status = Params().Int(dbId_).Exec(
        conn,
        "SELECT greatest(next_note_id, (SELECT coalesce(max(note_id), 0) + 1 FROM nnotes.notes "
        "WHERE db_id = $1)) FROM nnotes.databases WHERE db_id = $1",
        &r);
    if (status != NOERROR)
        return inBatch_ ? LoseBatch(status) : status;
    if (PQntuples(r.get()) != 1)
        return Fail(ERR_NO_SUCH_DATABASE);
    *next = GetInt8(r.get(), 0, 0);
    if (inBatch_ && locked_ && nextId_ > *next)
        *next = nextId_;
    return NOERROR;
}

} // namespace

/* Listens on the database's channel, on a connection of its own. */
Status PgStore::StartListening()
{
    Connection conn;
    Status status = Connect(uri_, &conn);
    if (status != NOERROR)
        return status;
    std::string channel = ChangeChannel(dbId_);
    char *quoted = PQescapeIdentifier(conn.get(), channel.data(), channel.size());
    if (quoted == nullptr) {
        conn.Discard();
        return ERR_NO_MEMORY;
    }
    std::string sql = std::string("LISTEN ") + quoted;
    PQfreemem(quoted);
    if ((status = Exec(conn.get(), sql.c_str())) != NOERROR) {
        conn.Discard();
        return status;
    }
    // A pooler that lends a server connection for one transaction (and
    // resets it after, as PgBouncer's server_reset_query_always does)
    // leaves the next statement on a connection that does not listen: no
    // notice would ever come, so none is waited for.
    Result r;
    if ((status = Params().Text(channel).Exec(
             conn.get(), "SELECT count(*) FROM pg_catalog.pg_listening_channels() c WHERE c = $1",
             &r)) != NOERROR) {
        conn.Discard();
        return status;
    }
    if (GetInt8(r.get(), 0, 0) != 1) {
        conn.Discard();
        return ERR_UNSUPPORTED;
    }
    listen_ = std::move(conn);
    return NOERROR;
}

/* Reads what the server sent on the watch's connection and takes every
 * notice in it, *any saying whether there was one; false when the
 * connection broke (or the server said it ends it, as at a shutdown). */
bool PgStore::TakeNotices(bool *any)
{
    PGconn *conn = listen_.get();
    *any = false;
    if (PQconsumeInput(conn) == 0 || PQstatus(conn) != CONNECTION_OK)
        return false;
    while (PGnotify *notice = PQnotifies(conn)) {
        *any = true;
        PQfreemem(notice);
    }
    return true;
}

Status PgStore::WaitForChange(uint32_t timeoutMillis, bool *changed)
{
    std::lock_guard<std::mutex> lock(listenMutex_);
    *changed = false;
    if (!listen_) {
        Status status = StartListening();
        if (status != NOERROR)
            return status;
    }
    PGconn *conn = listen_.get();
    int64_t deadline = MonotonicMicros() + int64_t(timeoutMillis) * 1000;
    for (;;) {
        bool any = false;
        if (!TakeNotices(&any)) {
            // The server went away, or said it would (a shutdown): the
            // watch ends here, and the next call starts it again.
            listen_.Discard();
            return Fail(ERR_CONNECTION_LOST);
        }
        if (any) {
            *changed = true;
            return NOERROR;
        }
        int64_t left = (deadline - MonotonicMicros() + 999) / 1000;
        if (left <= 0)
            return NOERROR;
        errno = 0;
        int ready = WaitSocket(PQsocket(conn), false, left > 60000 ? 60000 : int(left));
        if (ready < 0 && errno != EINTR) {
            listen_.Discard();
            return Fail(ERR_CONNECTION_LOST);
        }
    }
}

Status OpenAt(const std::string &where, std::unique_ptr<Store> *store)
{
    std::string uri;
    int64_t dbId = 0;
    if (!SplitWhere(where, &uri, &dbId))
        return Fail(ERR_DATA_DIRECTORY);
    *store = std::make_unique<PgStore>(std::move(uri), dbId);
    return NOERROR;
}

std::unique_ptr<Store> OpenFound(const std::string &uri, int64_t dbId, int64_t dataModified,
                                 int64_t nonDataModified)
{
    return std::make_unique<PgStore>(uri, dbId, dataModified, nonDataModified);
}

std::unique_ptr<Store> OpenInTransaction(const std::string &uri, int64_t dbId, Connection conn)
{
    auto store = std::make_unique<PgStore>(uri, dbId);
    store->AdoptBatch(std::move(conn));
    return store;
}

} // namespace nn::pg
