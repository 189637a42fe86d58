/*
 * pg_scan.cpp - a search over a directory database on PostgreSQL.
 *
 * One REPEATABLE READ READ ONLY transaction holds the snapshot for the whole
 * scan.  Its first statement reads the database's stamp counter, which is
 * the time of the snapshot: every note committed before it has a time at or
 * below it, every later one a greater time.  Then COPY ... TO STDOUT in the
 * binary format streams the rows in note-ID order, one row at a time, so
 * memory stays flat however big the directory is.  With summaries, only the
 * note rows are read: each holds its finished summary buffer.
 */
#include <stdio.h>
#include <string.h>

#include "postgres/pg_common.h"

namespace nn::pg
{

namespace
{

const unsigned char kSignature[11] = {'P', 'G', 'C', 'O', 'P', 'Y', '\n', 0xff, '\r', '\n', 0};

/* Reads the fields of one binary COPY row. */
struct RowReader {
    const unsigned char *p;
    const unsigned char *end;
    bool ok = true;

    int16_t Count()
    {
        if (end - p < 2) {
            ok = false;
            return 0;
        }
        int16_t n = Be16(p);
        p += 2;
        return n;
    }
    /* The next field; null fields give length -1. */
    const unsigned char *Field(int32_t *length)
    {
        if (end - p < 4) {
            ok = false;
            *length = -1;
            return nullptr;
        }
        *length = Be32(p);
        p += 4;
        if (*length < 0)
            return nullptr;
        if (end - p < *length) {
            ok = false;
            *length = -1;
            return nullptr;
        }
        const unsigned char *field = p;
        p += *length;
        return field;
    }
    int64_t Int8()
    {
        int32_t n;
        const unsigned char *f = Field(&n);
        if (n != 8) {
            ok = false;
            return 0;
        }
        return Be64(f);
    }
    bool Bool()
    {
        int32_t n;
        const unsigned char *f = Field(&n);
        if (n != 1) {
            ok = false;
            return false;
        }
        return f[0] != 0;
    }
    int32_t Int4()
    {
        int32_t n;
        const unsigned char *f = Field(&n);
        if (n != 4) {
            ok = false;
            return 0;
        }
        return Be32(f);
    }
};

/* One row of COPY's output, freed when it goes. */
struct CopyRow {
    char *data = nullptr;
    int length = 0;
    CopyRow() = default;
    CopyRow(char *d, int n) : data(d), length(n) {}
    CopyRow(CopyRow &&o) noexcept : data(o.data), length(o.length)
    {
        o.data = nullptr;
    }
    CopyRow &operator=(CopyRow &&o) noexcept
    {
        std::swap(data, o.data);
        std::swap(length, o.length);
        return *this;
    }
    ~CopyRow()
    {
        if (data != nullptr)
            PQfreemem(data);
    }
};

/* The rows of a COPY TO STDOUT in the binary format, header and trailer
 * taken off. */
class CopyStream
{
  public:
    explicit CopyStream(PGconn *conn) : conn_(conn) {}

    /* 1: a row in *row (its fields start at *fields); 0: the end, the COPY
     * succeeded; -1: *status says what failed. */
    int Next(CopyRow *row, const unsigned char **fields, Status *status)
    {
        for (;;) {
            char *buffer = nullptr;
            int n = GetCopyData(conn_, &buffer);
            if (n == -1)
                return Finish(status);
            if (n < 0) {
                Result r(GetResult(conn_));
                *status = FromResult(conn_, r.get());
                return -1;
            }
            *row = CopyRow(buffer, n);
            const unsigned char *p = reinterpret_cast<const unsigned char *>(buffer);
            const unsigned char *end = p + n;
            if (!headerSeen_) {
                if (n < 19 || memcmp(p, kSignature, sizeof kSignature) != 0) {
                    *status = Fail(ERR_DB_DAMAGED);
                    return -1;
                }
                int32_t extension = Be32(p + 15);
                if (extension < 0 || end - (p + 19) < extension) {
                    *status = Fail(ERR_DB_DAMAGED);
                    return -1;
                }
                p += 19 + extension;
                headerSeen_ = true;
                if (p == end)
                    continue;
            }
            if (end - p >= 2 && Be16(p) == -1)
                continue; // the trailer; the end follows
            *fields = p;
            return 1;
        }
    }

  private:
    int Finish(Status *status)
    {
        Result r(GetResult(conn_));
        int outcome = 0;
        if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
            *status = FromResult(conn_, r.get());
            outcome = -1;
        }
        while (PGresult *more = GetResult(conn_))
            PQclear(more);
        return outcome;
    }

    PGconn *conn_;
    bool headerSeen_ = false;
};

/* A summary buffer from a note row, copied to memory aligned for
 * ITEM_TABLE; false when the stored bytes are not one. */
bool TakeSummary(const unsigned char *bytes, int32_t length, uint64_t *aligned)
{
    if (length < 4 || length > MAXSUMMARY || (bytes[0] | bytes[1] << 8) != length)
        return false;
    memcpy(aligned, bytes, static_cast<size_t>(length));
    return true;
}

Status ScanNotes(CopyStream &stream, const ScanRequest &request, ScanSink &sink)
{
    bool summaries = request.items == ScanItems::Summary;
    std::vector<uint64_t> aligned(MAXSUMMARY / 8 + 1);
    CopyRow row;
    const unsigned char *fields = nullptr;
    Status status = NOERROR;
    int more;
    while ((more = stream.Next(&row, &fields, &status)) == 1) {
        RowReader in{fields, reinterpret_cast<const unsigned char *>(row.data) + row.length};
        NoteView note = {};
        if (in.Count() != (summaries ? 6 : 5))
            return Fail(ERR_DB_DAMAGED);
        note.id = static_cast<NoteId>(in.Int4());
        note.noteClass = static_cast<uint16_t>(in.Int4());
        note.sequence = static_cast<uint64_t>(in.Int8());
        note.modified = in.Int8();
        note.deleted = in.Bool();
        if (summaries && note.deleted) {
            int32_t length;
            in.Field(&length); // a deleted note's summary is no buffer
        } else if (summaries) {
            int32_t length;
            const unsigned char *bytes = in.Field(&length);
            if (!in.ok || !TakeSummary(bytes, length, aligned.data()))
                return Fail(ERR_DB_DAMAGED);
            note.summary = reinterpret_cast<const ITEM_TABLE *>(aligned.data());
        }
        if (!in.ok || in.p != in.end)
            return Fail(ERR_DB_DAMAGED);
        if ((status = sink.OnNote(note)) != NOERROR)
            return status;
    }
    return more == 0 ? NOERROR : status;
}

/* Rows of note columns and item columns (null when the note has no item),
 * grouped into one note at a time. */
Status ScanWithItems(CopyStream &stream, ScanSink &sink)
{
    std::vector<CopyRow> rows; // the current note's rows, kept while it is handed on
    std::vector<ItemView> items;
    NoteView note = {};
    bool pending = false;
    auto deliver = [&]() -> Status {
        if (!pending)
            return NOERROR;
        note.items = items.data();
        note.itemCount = static_cast<uint32_t>(items.size());
        Status s = sink.OnNote(note);
        rows.clear();
        items.clear();
        pending = false;
        return s;
    };
    CopyRow row;
    const unsigned char *fields = nullptr;
    Status status = NOERROR;
    int more;
    while ((more = stream.Next(&row, &fields, &status)) == 1) {
        RowReader in{fields, reinterpret_cast<const unsigned char *>(row.data) + row.length};
        if (in.Count() != 10)
            return Fail(ERR_DB_DAMAGED);
        NoteId id = static_cast<NoteId>(in.Int4());
        uint16_t noteClass = static_cast<uint16_t>(in.Int4());
        uint64_t sequence = static_cast<uint64_t>(in.Int8());
        int64_t modified = in.Int8();
        bool deleted = in.Bool();
        if (!in.ok)
            return Fail(ERR_DB_DAMAGED);
        if (!pending || id != note.id) {
            if ((status = deliver()) != NOERROR)
                return status;
            note = {};
            note.id = id;
            note.noteClass = noteClass;
            note.sequence = sequence;
            note.modified = modified;
            note.deleted = deleted;
            pending = true;
        }
        // The item's five fields, all null for a note without items; a row
        // that ends early or goes on past them is damage.
        int32_t seqLength;
        in.Field(&seqLength);
        if (!in.ok || (seqLength != 4 && seqLength != -1))
            return Fail(ERR_DB_DAMAGED);
        if (seqLength == 4) {
            ItemView item = {};
            int32_t n;
            const unsigned char *f = in.Field(&n);
            item.summary = n == 1 && f[0] != 0;
            item.type = static_cast<uint16_t>(in.Int4());
            const unsigned char *name = in.Field(&n);
            item.name = reinterpret_cast<const char *>(name);
            item.nameLength = n > 0 ? static_cast<uint32_t>(n) : 0;
            item.value = in.Field(&n);
            item.valueLength = n > 0 ? static_cast<uint32_t>(n) : 0;
            if (!in.ok || item.name == nullptr || item.value == nullptr)
                return Fail(ERR_DB_DAMAGED);
            items.push_back(item);
        } else {
            for (int k = 0; k < 4 && in.ok; k++) {
                int32_t n;
                in.Field(&n);
                if (n != -1)
                    in.ok = false;
            }
        }
        if (!in.ok || in.p != in.end)
            return Fail(ERR_DB_DAMAGED);
        rows.push_back(std::move(row));
    }
    if (more != 0)
        return status;
    return deliver();
}

} // namespace

Status ScanOn(PGconn *conn, int64_t dbId, const ScanRequest &request, ScanSink &sink,
              int64_t *snapshotTime)
{
    Status status = Exec(conn, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    if (status != NOERROR)
        return status;
    Result r;
    if ((status = Params().Int(dbId).Exec(
             conn, "SELECT last_stamp FROM nnotes.databases WHERE db_id = $1", &r)) != NOERROR)
        return status;
    if (PQntuples(r.get()) != 1)
        return Fail(ERR_NO_SUCH_DATABASE);
    *snapshotTime = GetInt8(r.get(), 0, 0);

    // With a `since`, the index on (db_id, modified) finds the few notes
    // stamped after it.
    bool deleted = request.deleted && request.since > 0;
    char filter[160];
    int length = snprintf(filter, sizeof filter, "n.db_id = %lld%s AND (n.class & %d) <> 0",
                          static_cast<long long>(dbId), deleted ? "" : " AND NOT n.deleted",
                          request.classMask);
    if (request.since > 0)
        snprintf(filter + length, sizeof filter - static_cast<size_t>(length),
                 " AND n.modified > %lld", static_cast<long long>(request.since));
    std::string sql = "COPY (SELECT n.note_id, n.class, n.sequence, n.modified, n.deleted";
    if (request.items == ScanItems::All)
        sql += ", i.seq, i.summary, i.type, i.name, i.value FROM nnotes.notes n "
               "LEFT JOIN nnotes.items i ON i.db_id = n.db_id AND i.note_id = n.note_id WHERE ";
    else if (request.items == ScanItems::Summary)
        sql += ", n.summary FROM nnotes.notes n WHERE ";
    else
        sql += " FROM nnotes.notes n WHERE ";
    sql += filter;
    sql += request.items == ScanItems::All ? " ORDER BY n.note_id, i.seq" : " ORDER BY n.note_id";
    sql += ") TO STDOUT (FORMAT binary)";
    r = ExecQuery(conn, sql.c_str());
    if (PQresultStatus(r.get()) != PGRES_COPY_OUT)
        return FromResult(conn, r.get());
    CopyStream stream(conn);
    status = request.items == ScanItems::All ? ScanWithItems(stream, sink)
                                             : ScanNotes(stream, request, sink);
    if (status != NOERROR)
        return status; // the caller drops the connection, the transaction with it
    return Exec(conn, "COMMIT");
}

} // namespace nn::pg
