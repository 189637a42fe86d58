/*
 * sqlite_common.cpp - the pieces every file of the SQLite backend uses:
 * statuses of failed calls, statements, connections and item values.
 *
 * In this file: statuses from errno and SQLite (FromErrno,
 * FromSqlite); statements (Prepare, Exec, QueryInt); waiting on busy files;
 * folding the write-ahead log (Fold, FoldWaiting, FoldLongLog); opening and
 * closing connections and bounding their work; item values in columns
 * (BindValue, ColumnValue); fault points of the test build.
 */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/host.h"
#include "os/os.h"
#include "sqlite/sqlite_common.h"

namespace nn::sqlite
{

Status FromErrno(int error)
{
    switch (error) {
    case 0:
        return NOERROR;
    case ENOENT:
        return Fail(ERR_NO_SUCH_DATABASE);
    case EACCES:
    case EPERM:
        return Fail(ERR_DB_UNREADABLE);
    case EMFILE:
    case ENFILE:
        return Fail(ERR_TOO_MANY_HANDLES);
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return Fail(ERR_DISK_FULL);
    case ENOMEM:
        return ERR_NO_MEMORY;
    case EROFS:
        return Fail(ERR_DB_READ_ONLY);
    case EBUSY: // held by another program without sharing (Windows): it passes
        return ERR_DB_BUSY | STS_SERVER | STS_RETRY;
    default:
        return Fail(ERR_IO);
    }
}

/* The status of a failed SQLite call. */
Status FromSqlite(int rc, int systemError)
{
    int systemErrno = os::ErrnoOf(systemError);
    // SQLite says "cannot open" or "I/O error" whatever the system said; a
    // process out of descriptors, a full disk (or a file at the size limit)
    // or a file another program holds must not read as permission denied or
    // as a broken disk.
    int primary = rc & 0xff;
    if (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR || primary == SQLITE_FULL) {
        switch (systemErrno) {
        case EMFILE:
        case ENFILE:
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
        case EBUSY:
            return FromErrno(systemErrno);
        default:
            break;
        }
    }
    if (rc == SQLITE_IOERR_NOMEM)
        return ERR_NO_MEMORY;
    // The log and index of a database in WAL mode live beside it, and a
    // reader too must make them when they are not there.
    if (rc == SQLITE_READONLY_DIRECTORY)
        return Fail(ERR_FOLDER_READ_ONLY);
    switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return NOERROR;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return ERR_DB_BUSY | STS_SERVER | STS_RETRY;
    case SQLITE_NOMEM:
        return ERR_NO_MEMORY;
    case SQLITE_FULL:
        return ERR_DISK_FULL | STS_SERVER;
    case SQLITE_READONLY:
        return ERR_DB_READ_ONLY | STS_SERVER;
    case SQLITE_CORRUPT:
    case SQLITE_INTERRUPT: // only BoundWork interrupts: a file that makes work without end
    case SQLITE_ERROR:     // a table or column of our own schema went missing
    case SQLITE_SCHEMA:
    case SQLITE_MISMATCH:
    case SQLITE_CONSTRAINT:
        return ERR_DB_DAMAGED | STS_SERVER;
    case SQLITE_NOTADB:
        return ERR_NOT_DIRECTORY | STS_SERVER;
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return ERR_DB_UNREADABLE | STS_SERVER;
    default:
        return ERR_IO | STS_SERVER;
    }
}

Status FromSqlite(sqlite3 *db, int rc)
{
    return FromSqlite(rc, db != nullptr ? sqlite3_system_errno(db) : 0);
}

Status Fail(Status number)
{
    return static_cast<Status>(number | STS_SERVER);
}

int Prepare(sqlite3 *db, Statement *s, const char *sql)
{
    if (s->stmt != nullptr)
        return SQLITE_OK;
    return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s->stmt, nullptr);
}

/* Binds a name; an empty view may have no data pointer, which SQLite would
 * take for NULL. */
void BindName(sqlite3_stmt *s, int column, std::string_view name)
{
    sqlite3_bind_text(s, column, name.empty() ? "" : name.data(), static_cast<int>(name.size()),
                      SQLITE_STATIC);
}

int Exec(sqlite3 *db, const char *sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

/* One integer from a query without parameters; SQLITE_ROW when there was one. */
int QueryInt(sqlite3 *db, const char *sql, int64_t *value)
{
    sqlite3_stmt *s = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(s);
        if (rc == SQLITE_ROW)
            *value = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
    return rc;
}

/* Opens a connection with the settings every connection of ours has. */
namespace
{

/* Waits for a lock held by another connection: first for 0.2 ms, about
 * what a short commit of another program holds the lock, then twice as
 * long at each try, up to 8 ms, so that a long wait costs a few tries;
 * gives up once the sleeps add up to the timeout, which is the context
 * pointer.  Each try is not free: it wakes the waiter, takes and drops
 * SQLite's locks, and on a busy processor takes its turn from the program
 * that holds the lock, so that waiters that try every few microseconds
 * hold up the very commit they wait for.  For example a wait of 10 ms
 * takes 6 tries, one of 300 ms about 40. */
int RetryBusy(void *timeout, int count)
{
    constexpr int64_t kFirstMicros = 200, kLongestMicros = 8000;
    int64_t limit = 1000 * static_cast<int64_t>(reinterpret_cast<intptr_t>(timeout));
    // The sleeps of calls 0..count-1.
    int64_t slept = 0, step = kFirstMicros;
    for (int i = 0; i < count && slept < limit; i++) {
        slept += step;
        step = std::min(2 * step, kLongestMicros);
    }
    if (slept >= limit)
        return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(std::min(step, limit - slept)));
    return 1;
}

constexpr int kFoldFrames = 128; // 2 MiB of 16 KiB pages

/* How long the fold of a log of `frames` may hold writers off while it
 * waits for the readers of older snapshots: 250 ms at 2 * kFoldFrames, and
 * twice as long at each further kFoldFrames that longer readers let the
 * log grow, up to a quarter of the busy timeout that the writers wait
 * with, so that a writer held off by one fold and then another is still
 * well within it.  The
 * fold waits only as long as the readers take; the limit is where it gives
 * up on readers that take longer. */
int FoldWaitMillis(int frames)
{
    int steps = std::clamp(frames / kFoldFrames - 2, 0, 8);
    return static_cast<int>(std::min<int64_t>(int64_t{250} << steps, BusyTimeoutMillis() / 4));
}

/* Copies the log into the database and empties it, waiting at most
 * waitMillis for a lock (0: not at all).  It gets as far as the readers at
 * work allow: every page that no reader still needs from the log is
 * copied, but the log starts over only once no reader is inside it. */
int Fold(sqlite3 *db, const char *schema, int waitMillis)
{
    if (waitMillis > 0)
        sqlite3_busy_handler(db, RetryBusy, reinterpret_cast<void *>(intptr_t{waitMillis}));
    else
        sqlite3_busy_handler(db, nullptr, nullptr);
    int rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_handler(db, RetryBusy, reinterpret_cast<void *>(intptr_t{BusyTimeoutMillis()}));
    return rc;
}

/* Folds the log, holding the writers off until the readers of older
 * snapshots are done, for at most waitMillis; the readers that start
 * meanwhile read the database alone, once all of the log is copied, and do
 * not hold the fold up.  It tries in short rounds: SQLite waits for the
 * lock of a reader's snapshot, not for its snapshot, and a round that waits
 * on would wait for every reader that takes that lock after the one it
 * waited for.  A round refused at once (another program is folding, and
 * holds the fold's own lock) is tried again a moment later. */
int FoldWaiting(sqlite3 *db, const char *schema, int waitMillis)
{
    constexpr int64_t kRoundMicros = 10000, kPauseMicros = 1000;
    int64_t deadline = MonotonicMicros() + 1000 * int64_t{waitMillis};
    int rc = SQLITE_BUSY;
    for (int64_t now = MonotonicMicros(); rc == SQLITE_BUSY && now < deadline;) {
        int64_t round = std::min(kRoundMicros, deadline - now);
        rc = Fold(db, schema, static_cast<int>(std::max<int64_t>(round / 1000, 1)));
        int64_t took = MonotonicMicros() - now;
        if (rc == SQLITE_BUSY && took < round / 2)
            std::this_thread::sleep_for(std::chrono::microseconds(kPauseMicros));
        now = MonotonicMicros();
    }
    return rc;
}

/* After each commit: once the log holds kFoldFrames pages, copies it into
 * the database and empties it, when no other program is reading it.
 *
 * A log kept between runs is read whole by the first program to open the
 * database, to rebuild its index, and that rebuilt index forgets what was
 * already copied, so SQLite's own checkpoints never let such a log start
 * over: it would grow for ever, and every run would read and copy all of it.
 * Emptying it here, in the run that made it long, keeps it short.  The try
 * does not wait: with a reader at work it is left to a later commit.
 *
 * Readers that overlap one another without a break would keep every such
 * try from emptying the log, so once it is twice as long, only the commit
 * that takes it past another kFoldFrames tries, and it waits for them
 * (FoldWaiting); the commits in between leave the fold alone, so as not to
 * hold its lock when that commit wants it.  The log then stays near
 * 2 * kFoldFrames however the readers come, a few kFoldFrames longer while
 * each of them takes longer than half the first wait. */
int FoldLongLog(void *, sqlite3 *db, const char *schema, int frames)
{
    // The pages this commit wrote, each one frame of the log.
    int written = 0, highest = 0;
    sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_WRITE, &written, &highest, 1);
    if (frames < kFoldFrames)
        return SQLITE_OK;
    bool crossed = (frames - written) / kFoldFrames != frames / kFoldFrames;
    if (frames >= 2 * kFoldFrames && !crossed)
        return SQLITE_OK;
    if (Fold(db, schema, 0) == SQLITE_BUSY && frames >= 2 * kFoldFrames)
        FoldWaiting(db, schema, FoldWaitMillis(frames));
    return SQLITE_OK;
}

} // namespace

int OpenConnection(const std::string &path, int mode, sqlite3 **out, int *systemErrno)
{
    *out = nullptr;
    if (systemErrno != nullptr)
        *systemErrno = 0;
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, mode | SQLITE_OPEN_NOMUTEX, FileLayer());
    if (rc != SQLITE_OK) {
        if (systemErrno != nullptr && db != nullptr)
            *systemErrno = sqlite3_system_errno(db);
        sqlite3_close_v2(db);
        return rc;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_handler(db, RetryBusy, reinterpret_cast<void *>(intptr_t{BusyTimeoutMillis()}));
    // The log and its index stay when the last connection closes, and the
    // log is copied into the database only once it has grown past SQLite's
    // threshold: a short update then costs one sync of the log and nothing
    // more, where removing and recreating the log cost four.
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // Keep the log from staying as large as the biggest batch once it has
    // been copied into the database.
    // The first statement reads the schema, and with it the log's index.
    rc = Exec(db, "PRAGMA synchronous=FULL; PRAGMA journal_size_limit=67108864");
    if (rc == SQLITE_OK)
        sqlite3_wal_hook(db, FoldLongLog, nullptr);
    if (rc != SQLITE_OK) {
        if (systemErrno != nullptr)
            *systemErrno = sqlite3_system_errno(db);
        sqlite3_close_v2(db);
        return rc;
    }
    *out = db;
    return SQLITE_OK;
}

namespace
{

int Exhausted(void *budget)
{
    return --*static_cast<int64_t *>(budget) < 0 ? 1 : 0;
}

} // namespace

void FoldLeftBehind(sqlite3 *db)
{
    sqlite3_file *log = nullptr;
    sqlite3_int64 size = 0;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK ||
        log == nullptr || log->pMethods == nullptr ||
        log->pMethods->xFileSize(log, &size) != SQLITE_OK)
        return;
    // Commits keep the log near two kFoldFrames, three while a long reader
    // holds a fold off; one longer than four was left behind.
    if (size > sqlite3_int64{4 * kFoldFrames} * (16384 + 24))
        Fold(db, "main", 0);
}

void BoundWork(sqlite3 *db, int64_t *budget)
{
    if (budget == nullptr)
        sqlite3_progress_handler(db, 0, nullptr, nullptr);
    else
        sqlite3_progress_handler(db, 1000, Exhausted, budget);
}

void AfterFailedCommit(sqlite3 *db)
{
    // The last connection to close checkpoints, and with the log kept and a
    // journal_size_limit set, SQLite then cuts the log to nothing instead
    // of removing it.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
}

void Close(sqlite3 *db, std::initializer_list<Statement *> statements)
{
    for (Statement *s : statements) {
        sqlite3_finalize(s->stmt);
        s->stmt = nullptr;
    }
    sqlite3_close_v2(db);
}

namespace
{

void PutDouble(double d, unsigned char out[8])
{
    uint64_t bits;
    memcpy(&bits, &d, 8);
    for (int i = 0; i < 8; i++)
        out[i] = static_cast<unsigned char>(bits >> (8 * i));
}

uint64_t GetBits(const unsigned char *in)
{
    uint64_t bits = 0;
    for (int i = 0; i < 8; i++)
        bits |= static_cast<uint64_t>(in[i]) << (8 * i);
    return bits;
}

/* Told from the bits rather than as a double, which an x87 unit may quiet
 * on the way. */
bool IsNan(uint64_t bits)
{
    const uint64_t exponent = 0x7ff0000000000000, fraction = 0x000fffffffffffff;
    return (bits & exponent) == exponent && (bits & fraction) != 0;
}

} // namespace

/* Binds an item's value with the storage class that fits its type: TEXT for
 * text (so that the sqlite3 shell shows and compares it as text), REAL for a
 * number, BLOB for a text list.  SQLite has no REAL NaN (it binds and reads
 * one as NULL), so a NaN goes in as its 8 bytes, a BLOB that ColumnValue
 * hands back unchanged, payload and sign included. */
int BindValue(sqlite3_stmt *s, int column, const Item &item)
{
    if (item.type == TYPE_NUMBER && item.value.size() == 8) {
        uint64_t bits = GetBits(reinterpret_cast<const unsigned char *>(item.value.data()));
        if (!IsNan(bits)) {
            double number;
            memcpy(&number, &bits, 8);
            return sqlite3_bind_double(s, column, number);
        }
    }
    if (item.type == TYPE_TEXT)
        return sqlite3_bind_text(s, column, item.value.data(), static_cast<int>(item.value.size()),
                                 SQLITE_STATIC);
    return sqlite3_bind_blob(s, column, item.value.data(), static_cast<int>(item.value.size()),
                             SQLITE_STATIC);
}

/* Reads a value column back in the encoding of `type`; `scratch` holds a
 * number's 8 bytes when it was stored as a REAL (a NaN is stored as its
 * bytes and read as any BLOB). */
void ColumnValue(sqlite3_stmt *s, int column, uint16_t type, unsigned char scratch[8],
                 const unsigned char **value, uint32_t *length)
{
    if (type == TYPE_NUMBER && sqlite3_column_type(s, column) != SQLITE_BLOB) {
        PutDouble(sqlite3_column_double(s, column), scratch);
        *value = scratch;
        *length = 8;
        return;
    }
    const void *blob = sqlite3_column_blob(s, column);
    int bytes = sqlite3_column_bytes(s, column);
    *value = static_cast<const unsigned char *>(blob);
    *length = blob != nullptr && bytes > 0 ? static_cast<uint32_t>(bytes) : 0;
}

#ifdef NNOTES_FAULTS
bool Fault(const char *point)
{
    const char *points = getenv("NNOTES_FAULTS");
    return points != nullptr && strstr(points, point) != nullptr;
}
#endif

} // namespace nn::sqlite
