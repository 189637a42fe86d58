/*
 * store_sqlite.cpp - directory databases kept as SQLite files.
 *
 * The data directory holds a catalogue, catalogue.sqlite, which maps server
 * names and file names (both matched without regard to ASCII case) to the
 * database files the library named itself, db-000001.sqlite and so on.  A
 * name a caller passes is only ever looked up in the catalogue, never used to
 * build a path.
 *
 * Each directory database is one SQLite file in WAL mode, written with
 * synchronous=FULL so that a stored note survives a crash:
 *
 *   meta(key, value)                      server, file, created,
 *                                         data_modified, nondata_modified,
 *                                         next_note_id
 *   notes(note_id, class, sequence, modified, deleted)
 *   items(note_id, seq, summary, type, name, value)   WITHOUT ROWID,
 *                                         keyed (note_id, seq)
 *
 * Items lie in note order, so a search walks the notes and the items as two
 * ordered cursors side by side.  A deleted note keeps its row (deleted = 1,
 * no items), so its ID is never handed out again and opening it says it was
 * deleted.
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "engine.h"

namespace nn
{

namespace
{

constexpr int kDirectoryAppId = 0x4E4E4442; // "NNDB"
constexpr int kCatalogueAppId = 0x4E4E4354; // "NNCT"
constexpr int kSchemaVersion = 1;
constexpr int64_t kNoteIdLimit = int64_t(1) << 31;
const char kCatalogueName[] = "catalogue.sqlite";

const char kDirectorySchema[] = R"(
CREATE TABLE meta(
  key TEXT PRIMARY KEY,
  value
) WITHOUT ROWID;
CREATE TABLE notes(
  note_id INTEGER PRIMARY KEY,
  class INTEGER NOT NULL,
  sequence INTEGER NOT NULL,
  modified INTEGER NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE items(
  note_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  summary INTEGER NOT NULL,
  type INTEGER NOT NULL,
  name TEXT NOT NULL,
  value NOT NULL,
  PRIMARY KEY(note_id, seq)
) WITHOUT ROWID;
)";

const char kCatalogueSchema[] = R"(
CREATE TABLE IF NOT EXISTS servers(
  server_id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS databases(
  database_id INTEGER PRIMARY KEY AUTOINCREMENT,
  server_id INTEGER NOT NULL REFERENCES servers(server_id),
  file_name TEXT NOT NULL COLLATE NOCASE,
  store TEXT NOT NULL UNIQUE,
  created INTEGER NOT NULL,
  UNIQUE(server_id, file_name)
);
)";

/* The status of a failed SQLite call. */
Status FromSqlite(int rc)
{
    if (rc == SQLITE_IOERR_NOMEM)
        return ERR_NO_MEMORY;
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
    case SQLITE_ERROR: // a table or column of our own schema went missing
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

Status Fail(Status number)
{
    return static_cast<Status>(number | STS_SERVER);
}

/* A prepared statement kept for the life of its connection. */
struct Statement {
    sqlite3_stmt *stmt = nullptr;
};

/* Resets a statement when the scope that used it ends. */
class Use
{
  public:
    explicit Use(sqlite3_stmt *s) : stmt(s) {}
    ~Use()
    {
        if (stmt != nullptr) {
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
        }
    }
    Use(const Use &) = delete;
    Use &operator=(const Use &) = delete;

  private:
    sqlite3_stmt *stmt;
};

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
int OpenConnection(const std::string &path, int mode, sqlite3 **out)
{
    *out = nullptr;
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, mode | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        return rc;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, BusyTimeoutMillis());
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // Keep the log from staying as large as the biggest batch once it has
    // been copied into the database.
    rc = Exec(db, "PRAGMA synchronous=FULL; PRAGMA journal_size_limit=67108864");
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        return rc;
    }
    *out = db;
    return SQLITE_OK;
}

void Close(sqlite3 *db, std::initializer_list<Statement *> statements)
{
    for (Statement *s : statements) {
        sqlite3_finalize(s->stmt);
        s->stmt = nullptr;
    }
    sqlite3_close_v2(db);
}

bool MakeDirectories(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeDirectories(path.substr(0, slash)))
        return false;
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

/* A store file name the library made itself: db-<digits>.sqlite. */
bool OurStoreName(const std::string &name)
{
    const char prefix[] = "db-", suffix[] = ".sqlite";
    if (name.size() <= 3 + 7 || name.compare(0, 3, prefix) != 0 ||
        name.compare(name.size() - 7, 7, suffix) != 0)
        return false;
    for (size_t i = 3; i < name.size() - 7; i++)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

/* Looks at the file before SQLite does, to tell a missing, unreadable or
 * foreign file apart from a damaged database. */
Status CheckFile(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return Fail(ERR_NO_SUCH_DATABASE);
        if (errno == EACCES || errno == EPERM)
            return Fail(ERR_DB_UNREADABLE);
        return Fail(ERR_IO);
    }
    struct stat st;
    unsigned char header[16];
    Status status = NOERROR;
    if (fstat(fd, &st) != 0)
        status = Fail(ERR_IO);
    else if (!S_ISREG(st.st_mode))
        status = Fail(ERR_NOT_DIRECTORY);
    else if (pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
             memcmp(header, "SQLite format 3", 16) != 0)
        status = Fail(ERR_NOT_DIRECTORY);
    close(fd);
    return status;
}

/* The catalogue, open for one lookup or one creation. */
struct Catalogue {
    sqlite3 *db = nullptr;
    ~Catalogue()
    {
        sqlite3_close_v2(db);
    }
};

Status OpenCatalogue(const std::string &dataDir, bool create, Catalogue *cat)
{
    if (dataDir.empty())
        return Fail(ERR_DATA_DIRECTORY);
    struct stat st;
    if (stat(dataDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return Fail(ERR_DATA_DIRECTORY);
    std::string path = dataDir + "/" + kCatalogueName;
    if (create) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0)
            close(fd);
        else if (errno != EEXIST)
            return Fail(ERR_DATA_DIRECTORY);
    } else if (stat(path.c_str(), &st) != 0) {
        // No catalogue yet: no server has been created here.
        return errno == ENOENT ? Fail(ERR_UNKNOWN_SERVER) : Fail(ERR_DATA_DIRECTORY);
    }
    int rc = OpenConnection(path, create ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY, &cat->db);
    if (rc != SQLITE_OK)
        return Fail(ERR_DATA_DIRECTORY);
    if (create) {
        rc = Exec(cat->db, "BEGIN IMMEDIATE");
        if (rc != SQLITE_OK)
            return FromSqlite(rc);
        int64_t version = 0;
        rc = QueryInt(cat->db, "PRAGMA user_version", &version);
        if (rc == SQLITE_ROW && version == 0) {
            rc = Exec(cat->db, kCatalogueSchema);
            char pragmas[96];
            snprintf(pragmas, sizeof pragmas, "PRAGMA application_id=%d; PRAGMA user_version=%d",
                     kCatalogueAppId, kSchemaVersion);
            if (rc == SQLITE_OK)
                rc = Exec(cat->db, pragmas);
        }
        if (rc != SQLITE_OK && rc != SQLITE_ROW) {
            Exec(cat->db, "ROLLBACK");
            return Fail(ERR_DATA_DIRECTORY);
        }
    }
    int64_t appId = 0;
    rc = QueryInt(cat->db, "PRAGMA application_id", &appId);
    if (rc != SQLITE_ROW || appId != kCatalogueAppId)
        return Fail(ERR_DATA_DIRECTORY);
    return NOERROR;
}

/* Finds the server; *serverId is 0 when there is none of that name. */
Status FindServer(sqlite3 *db, std::string_view server, int64_t *serverId)
{
    *serverId = 0;
    sqlite3_stmt *s = nullptr;
    int rc =
        sqlite3_prepare_v2(db, "SELECT server_id FROM servers WHERE name = ?1", -1, &s, nullptr);
    if (rc == SQLITE_OK) {
        BindName(s, 1, server);
        rc = sqlite3_step(s);
        if (rc == SQLITE_ROW)
            *serverId = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? NOERROR : Fail(ERR_DATA_DIRECTORY);
}

/* Finds the store name of a database; empty when there is none. */
Status FindDatabase(sqlite3 *db, int64_t serverId, std::string_view file, std::string *store)
{
    store->clear();
    sqlite3_stmt *s = nullptr;
    int rc = sqlite3_prepare_v2(
        db, "SELECT store FROM databases WHERE server_id = ?1 AND file_name = ?2", -1, &s, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_int64(s, 1, serverId);
        BindName(s, 2, file);
        rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) {
            const unsigned char *text = sqlite3_column_text(s, 0);
            store->assign(text != nullptr ? reinterpret_cast<const char *>(text) : "");
        }
    }
    sqlite3_finalize(s);
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? NOERROR : Fail(ERR_DATA_DIRECTORY);
}

Status Locate(const std::string &dataDir, std::string_view server, std::string_view file,
              std::string *path)
{
    Catalogue cat;
    Status status = OpenCatalogue(dataDir, false, &cat);
    if (status != NOERROR)
        return status;
    int64_t serverId = 0;
    status = FindServer(cat.db, server, &serverId);
    if (status != NOERROR)
        return status;
    if (serverId == 0)
        return Fail(ERR_UNKNOWN_SERVER);
    std::string store;
    status = FindDatabase(cat.db, serverId, file, &store);
    if (status != NOERROR)
        return status;
    if (store.empty())
        return Fail(ERR_NO_SUCH_DATABASE);
    if (!OurStoreName(store))
        return Fail(ERR_DATA_DIRECTORY);
    *path = dataDir + "/" + store;
    return NOERROR;
}

void PutDouble(double d, unsigned char out[8])
{
    uint64_t bits;
    memcpy(&bits, &d, 8);
    for (int i = 0; i < 8; i++)
        out[i] = static_cast<unsigned char>(bits >> (8 * i));
}

double GetDouble(const unsigned char *in)
{
    uint64_t bits = 0;
    for (int i = 0; i < 8; i++)
        bits |= static_cast<uint64_t>(in[i]) << (8 * i);
    double d;
    memcpy(&d, &bits, 8);
    return d;
}

/* Binds an item's value with the storage class that fits its type: TEXT for
 * text (so that the sqlite3 shell shows and compares it as text), REAL for a
 * number, BLOB for a text list. */
int BindValue(sqlite3_stmt *s, int column, const Item &item)
{
    if (item.type == TYPE_NUMBER && item.value.size() == 8)
        return sqlite3_bind_double(
            s, column, GetDouble(reinterpret_cast<const unsigned char *>(item.value.data())));
    if (item.type == TYPE_TEXT)
        return sqlite3_bind_text(s, column, item.value.data(), static_cast<int>(item.value.size()),
                                 SQLITE_STATIC);
    return sqlite3_bind_blob(s, column, item.value.data(), static_cast<int>(item.value.size()),
                             SQLITE_STATIC);
}

/* Reads a value column back in the encoding of `type`; `scratch` holds a
 * number's 8 bytes. */
void ColumnValue(sqlite3_stmt *s, int column, uint16_t type, unsigned char scratch[8],
                 const unsigned char **value, uint32_t *length)
{
    if (type == TYPE_NUMBER) {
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

/* A connection for scans, with its statements. */
struct Reader {
    sqlite3 *db = nullptr;
    Statement range, notes, summaryItems, allItems;
    ~Reader()
    {
        Close(db, {&range, &notes, &summaryItems, &allItems});
    }
};

/*
 * A scan reads ahead on worker threads, so that SQLite's part of the work,
 * which is most of it, runs beside the caller's part and is shared out.
 *
 * The note-ID range is cut into chunks of consecutive IDs, dealt to the
 * workers in turn: chunk c to worker c mod K, each worker on a connection of
 * its own.  A worker packs the notes of its chunks, in ID order, into batches
 * and queues them; the caller takes chunk 0's batches, then chunk 1's, and so
 * on, and hands each note to the sink on its own thread.  A worker has a few
 * batches and no more, so memory stays the same however large the directory
 * is.  The chunks are dealt round rather than cut in K large ranges because
 * with a bounded queue a worker that is far ahead of the caller can only
 * wait: with small chunks every worker stays close to where the caller reads
 * and all of them work at once.  That holds while a worker's batches can take
 * a whole chunk, so a chunk spans about as many IDs as fill one batch, judged
 * from the bytes per note ID of the database file.
 */
constexpr int kMaxWorkers = 4;
constexpr int64_t kParallelFrom = 20000; // note IDs spanned before a second worker pays
constexpr int64_t kChunkIdsMin = 64, kChunkIdsMax = 8192;
constexpr size_t kBatchBytes = 256 * 1024;
constexpr int kBatchesPerWorker = 4;
constexpr int kLockWaitMillis = 250;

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

/* One worker: its connection, its batches and where each of them is. */
struct Worker {
    Crew *crew = nullptr;
    int index = 0;
    Reader *reader = nullptr;
    pthread_t thread{};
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
    std::condition_variable filled;
    std::atomic<bool> stop{false};
    Status failure = NOERROR; // the first failure of a worker
    const ScanRequest *request = nullptr;
    int64_t low = 1, high = 0, chunkIds = 1, chunks = 0;
    int count = 0;
    Worker workers[kMaxWorkers];

    Crew() = default;
    Crew(const Crew &) = delete;
    Crew &operator=(const Crew &) = delete;
    ~Crew();
};

size_t Align(size_t n, size_t to)
{
    return (n + to - 1) & ~(to - 1);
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
    for (Worker &w : crew->workers)
        w.freed.notify_all();
}

Crew::~Crew()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    for (Worker &w : workers)
        w.freed.notify_all();
    for (Worker &w : workers) {
        if (w.started)
            pthread_join(w.thread, nullptr);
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
 * one marked as such.  The notes and the items are two cursors walked side
 * by side in note order. */
Status ReadChunk(Worker *w, int64_t from, int64_t to)
{
    const ScanRequest &request = *w->crew->request;
    Reader *r = w->reader;
    sqlite3_stmt *notes = r->notes.stmt;
    sqlite3_stmt *items = request.items == ScanItems::Summary ? r->summaryItems.stmt
                          : request.items == ScanItems::All   ? r->allItems.stmt
                                                              : nullptr;
    Use useNotes(notes), useItems(items);
    sqlite3_bind_int(notes, 1, request.classMask);
    sqlite3_bind_int64(notes, 2, request.since);
    sqlite3_bind_int64(notes, 3, from);
    sqlite3_bind_int64(notes, 4, to);
    int itemRc = SQLITE_DONE;
    if (items != nullptr) {
        sqlite3_bind_int64(items, 1, from);
        sqlite3_bind_int64(items, 2, to);
        itemRc = sqlite3_step(items);
    }
    Batch *b = nullptr;
    Status status = TakeSpare(w, &b);
    if (b == nullptr)
        return status;
    bool summaries = request.items == ScanItems::Summary;
    SummaryBuilder builder;
    int rc;
    while ((rc = sqlite3_step(notes)) == SQLITE_ROW) {
        if (w->crew->stop.load(std::memory_order_relaxed))
            return NOERROR;
        if (b->used >= kBatchBytes) {
            Publish(w, b, false);
            if ((status = TakeSpare(w, &b)) != NOERROR || b == nullptr)
                return status;
        }
        int64_t id = sqlite3_column_int64(notes, 0);
        size_t payload = b->used + sizeof(Entry);
        size_t end = payload;
        uint32_t itemCount = 0;
        if (summaries)
            builder.Start(b->data + payload);
        for (; itemRc == SQLITE_ROW; itemRc = sqlite3_step(items)) {
            int64_t itemNote = sqlite3_column_int64(items, 0);
            if (itemNote > id)
                break;
            if (itemNote < id) // an item of a note the scan leaves out
                continue;
            uint16_t type = static_cast<uint16_t>(sqlite3_column_int(items, 1));
            const unsigned char *name = sqlite3_column_text(items, 2);
            int nameBytes = sqlite3_column_bytes(items, 2);
            uint32_t nameLength = name != nullptr && nameBytes > 0 ? uint32_t(nameBytes) : 0;
            unsigned char scratch[8];
            const unsigned char *value;
            uint32_t valueLength;
            ColumnValue(items, 3, type, scratch, &value, &valueLength);
            if (summaries) {
                builder.Add(reinterpret_cast<const char *>(name), nameLength, type, value,
                            valueLength);
                continue;
            }
            size_t need = Align(sizeof(PackedItem) + nameLength + valueLength, 4);
            if (!Reserve(b, end + need + 8))
                return ERR_NO_MEMORY;
            PackedItem packed = {nameLength, valueLength, type,
                                 static_cast<uint16_t>(sqlite3_column_int(items, 4) != 0)};
            memcpy(b->data + end, &packed, sizeof packed);
            if (nameLength > 0)
                memcpy(b->data + end + sizeof packed, name, nameLength);
            if (valueLength > 0)
                memcpy(b->data + end + sizeof packed + nameLength, value, valueLength);
            end += need;
            itemCount++;
        }
        if (itemRc != SQLITE_ROW && itemRc != SQLITE_DONE)
            return FromSqlite(itemRc);
        if (summaries) {
            builder.Finish();
            end = payload + builder.length;
            itemCount = builder.items;
        }
        Entry entry = {sqlite3_column_int64(notes, 3),
                       static_cast<uint64_t>(sqlite3_column_int64(notes, 2)),
                       static_cast<NoteId>(id),
                       static_cast<uint32_t>(end - payload),
                       itemCount,
                       static_cast<uint16_t>(sqlite3_column_int(notes, 1)),
                       0};
        memcpy(b->data + b->used, &entry, sizeof entry);
        b->used = Align(end, 8);
    }
    if (rc != SQLITE_DONE)
        return FromSqlite(rc);
    Publish(w, b, true);
    return NOERROR;
}

void *WorkerMain(void *arg)
{
    Worker *w = static_cast<Worker *>(arg);
    Crew *crew = w->crew;
    Status status = NOERROR;
    for (int64_t c = w->index; c < crew->chunks && status == NOERROR; c += crew->count) {
        if (crew->stop.load(std::memory_order_relaxed))
            break;
        int64_t from = crew->low + c * crew->chunkIds;
        int64_t to = std::min(crew->high, from + crew->chunkIds - 1);
        status = ReadChunk(w, from, to);
    }
    if (status != NOERROR)
        Abandon(crew, status);
    return nullptr;
}

/* Starts the workers with every signal blocked, so that signals keep going
 * to the threads of the program that called us. */
Status StartWorkers(Crew *crew)
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    Status status = NOERROR;
    for (int i = 0; i < crew->count && status == NOERROR; i++) {
        Worker *w = &crew->workers[i];
        if (pthread_create(&w->thread, nullptr, WorkerMain, w) == 0)
            w->started = true;
        else
            status = ERR_NO_MEMORY;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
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
        return FromSqlite(rc);
    Use use(r->range.stmt);
    rc = sqlite3_step(r->range.stmt);
    if (rc != SQLITE_ROW)
        return rc == SQLITE_DONE ? Fail(ERR_DB_DAMAGED) : FromSqlite(rc);
    if (sqlite3_column_type(r->range.stmt, 0) != SQLITE_NULL) {
        *low = sqlite3_column_int64(r->range.stmt, 0);
        *high = sqlite3_column_int64(r->range.stmt, 1);
    }
    return NOERROR;
}

Status PrepareScan(Reader *r, ScanItems what)
{
    int rc = Prepare(r->db, &r->notes,
                     "SELECT note_id, class, sequence, modified FROM notes "
                     "WHERE note_id BETWEEN ?3 AND ?4 AND deleted = 0 AND (class & ?1) <> 0 "
                     "AND modified > ?2 ORDER BY note_id");
    if (rc == SQLITE_OK && what == ScanItems::Summary)
        rc = Prepare(r->db, &r->summaryItems,
                     "SELECT note_id, type, name, value FROM items "
                     "WHERE note_id BETWEEN ?1 AND ?2 AND summary <> 0 ORDER BY note_id, seq");
    if (rc == SQLITE_OK && what == ScanItems::All)
        rc = Prepare(r->db, &r->allItems,
                     "SELECT note_id, type, name, value, summary FROM items "
                     "WHERE note_id BETWEEN ?1 AND ?2 ORDER BY note_id, seq");
    return rc == SQLITE_OK ? NOERROR : FromSqlite(rc);
}

/* How many workers a scan over `span` note IDs gets: one for a small
 * directory, else one fewer than the processors we may run on (the caller's
 * thread has work of its own), at most kMaxWorkers. */
int WorkersFor(int64_t span)
{
    if (span < kParallelFrom)
        return 1;
    int cores = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cores = CPU_COUNT(&set);
    if (cores <= 0)
        cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    return std::clamp(cores - 1, 1, kMaxWorkers);
}

/* Note IDs per chunk: about as many as fill one batch. */
int64_t ChunkIds(const std::string &path, int64_t span)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || st.st_size <= 0)
        return kChunkIdsMin;
    double perId = static_cast<double>(st.st_size) / static_cast<double>(span);
    double ids = static_cast<double>(kBatchBytes) / (perId > 1 ? perId : 1);
    return std::clamp(static_cast<int64_t>(ids), kChunkIdsMin, kChunkIdsMax);
}

int64_t MonotonicMicros()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

/* The busy handler of the connection that holds writers off for a moment:
 * polls often, so that it slips in between the commits of a busy writer,
 * and gives up at the deadline. */
int WaitForWriters(void *deadline, int)
{
    if (MonotonicMicros() >= *static_cast<const int64_t *>(deadline))
        return 0;
    usleep(100);
    return 1;
}

/* Runs `f` when the scope ends. */
template <typename F> struct AtExit {
    F f;
    ~AtExit()
    {
        f();
    }
};
template <typename F> AtExit(F) -> AtExit<F>;

class SqliteStore final : public Store
{
  public:
    explicit SqliteStore(std::string path) : path_(std::move(path)) {}
    ~SqliteStore() override;

    Status Open();
    Status Times(int64_t *dataModified, int64_t *nonDataModified) override;
    Status Scan(const ScanRequest &request, ScanSink &sink, int64_t *snapshotTime) override;
    Status Load(NoteId id, Note *note) override;
    Status Save(Note *note, bool force) override;
    Status Delete(NoteId id, uint64_t sequence) override;
    Status BeginBatch() override;
    Status EndBatch(bool commit) override;

  private:
    Status Begin();
    Status Finish(Status status, bool wrote);
    Status NextNoteId(int64_t *id);
    Status Touch(uint16_t noteClass, int64_t now);
    Status WriteMeta(const char *key, int64_t value);
    Status WriteItems(NoteId id, const std::vector<Item> &items);
    Status CheckStored(NoteId id, const uint64_t *expected, uint64_t *stored, int64_t *now);
    Status DeleteItems(NoteId id);
    Status SaveInTransaction(Note *note, bool force, bool *wrote);
    Status DeleteInTransaction(NoteId id, uint64_t sequence, bool *wrote);
    Status TakeReader(std::unique_ptr<Reader> *reader);
    void ReturnReader(std::unique_ptr<Reader> reader);
    bool HoldWriters(std::unique_lock<std::mutex> *held);

    std::string path_;
    sqlite3 *db_ = nullptr;
    Statement loadNote_, loadItems_, checkNote_, insertNote_, updateNote_, deleteNote_,
        deleteItems_, insertItem_, writeMeta_;

    bool inBatch_ = false;
    Status batchStatus_ = NOERROR; // the first failure that lost the batch
    int64_t batchNextId_ = 0;      // the next note ID while a batch runs
    int64_t batchData_ = 0, batchNonData_ = 0;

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
    Close(db_, {&loadNote_, &loadItems_, &checkNote_, &insertNote_, &updateNote_, &deleteNote_,
                &deleteItems_, &insertItem_, &writeMeta_});
}

Status SqliteStore::Open()
{
    Status status = CheckFile(path_);
    if (status != NOERROR)
        return status;
    int rc = OpenConnection(path_, SQLITE_OPEN_READWRITE, &db_);
    if (rc != SQLITE_OK)
        return FromSqlite(rc);
    int64_t appId = 0, version = 0;
    rc = QueryInt(db_, "PRAGMA application_id", &appId);
    if (rc != SQLITE_ROW)
        return FromSqlite(rc);
    if (appId != kDirectoryAppId)
        return Fail(ERR_NOT_DIRECTORY);
    rc = QueryInt(db_, "PRAGMA user_version", &version);
    if (rc != SQLITE_ROW)
        return FromSqlite(rc);
    if (version != kSchemaVersion)
        return Fail(ERR_NOT_DIRECTORY);
    // Read the far end of both tables: a file cut short shows up here rather
    // than half-way through the first search.
    int64_t last = 0;
    rc = QueryInt(db_, "SELECT max(note_id) FROM notes", &last);
    if (rc == SQLITE_ROW)
        rc = QueryInt(db_, "SELECT note_id FROM items ORDER BY note_id DESC, seq DESC LIMIT 1",
                      &last);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return FromSqlite(rc);
    int64_t a, b;
    return Times(&a, &b);
}

Status SqliteStore::Times(int64_t *dataModified, int64_t *nonDataModified)
{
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
    return rc == SQLITE_DONE ? NOERROR : FromSqlite(rc);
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
    int rc = OpenConnection(path_, SQLITE_OPEN_READWRITE, &r->db);
    if (rc == SQLITE_OK)
        // A scan reads each page once, in order: a small page cache does.
        rc = Exec(r->db, "PRAGMA query_only=1; PRAGMA cache_size=-512");
    if (rc != SQLITE_OK)
        return FromSqlite(rc);
    *reader = std::move(r);
    return NOERROR;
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
    // Destroyed last: the workers are gone before their connections are
    // handed back, each with its read transaction ended.
    std::unique_ptr<Reader> readers[kMaxWorkers];
    AtExit handBack{[&] {
        for (std::unique_ptr<Reader> &r : readers)
            if (r != nullptr) {
                if (sqlite3_get_autocommit(r->db) == 0)
                    Exec(r->db, "COMMIT");
                ReturnReader(std::move(r));
            }
    }};
    Status status = TakeReader(&readers[0]);
    if (status != NOERROR)
        return status;
    int64_t low = 0, high = 0;
    if ((status = NoteRange(readers[0].get(), &low, &high)) != NOERROR)
        return status;
    int count = WorkersFor(high - low + 1);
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
    *snapshotTime = NowMicros();
    for (int i = 0; i < count && status == NOERROR; i++) {
        int rc = Exec(readers[i]->db, "BEGIN");
        int64_t a = 0, b = 0;
        status = rc == SQLITE_OK ? NoteRange(readers[i].get(), &a, &b) : FromSqlite(rc);
        if (i == 0) {
            low = a;
            high = b;
        }
    }
    if (writersHeld.owns_lock()) {
        Exec(locker_, "ROLLBACK");
        writersHeld.unlock();
    }
    if (status != NOERROR || low > high)
        return status;

    Crew crew;
    crew.request = &request;
    crew.count = count;
    crew.low = low;
    crew.high = high;
    int64_t span = high - low + 1;
    crew.chunkIds = count == 1 ? span : ChunkIds(path_, span);
    crew.chunks = (span + crew.chunkIds - 1) / crew.chunkIds;
    for (int i = 0; i < count; i++) {
        Worker &w = crew.workers[i];
        w.crew = &crew;
        w.index = i;
        w.reader = readers[i].get();
        for (int k = 0; k < kBatchesPerWorker; k++)
            w.spare[w.spareCount++] = k;
    }
    if ((status = StartWorkers(&crew)) != NOERROR)
        return status;
    std::vector<ItemView> views;
    for (int64_t c = 0; c < crew.chunks && status == NOERROR; c++) {
        Worker *w = &crew.workers[c % count];
        for (bool last = false; !last && status == NOERROR;) {
            Batch *b = nullptr;
            if ((status = TakeFull(w, &b)) != NOERROR)
                break;
            status = Deliver(*b, request.items, sink, &views);
            last = b->last;
            GiveBack(w, b);
        }
    }
    return status;
}

Status SqliteStore::Load(NoteId id, Note *note)
{
    int rc = Prepare(db_, &loadNote_,
                     "SELECT class, sequence, modified, deleted FROM notes WHERE note_id = ?1");
    if (rc == SQLITE_OK)
        rc =
            Prepare(db_, &loadItems_,
                    "SELECT summary, type, name, value FROM items WHERE note_id = ?1 ORDER BY seq");
    if (rc != SQLITE_OK)
        return FromSqlite(rc);
    // The note and its items in one read transaction, so they belong together.
    bool own = !inBatch_;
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
    return status;
}

Status SqliteStore::Begin()
{
    if (inBatch_)
        return batchStatus_;
    int rc = Exec(db_, "BEGIN IMMEDIATE");
    return rc == SQLITE_OK ? NOERROR : FromSqlite(rc);
}

/* Ends the write of one save or delete: commits it on its own, or inside a
 * batch loses the batch when the failure came after something was written. */
Status SqliteStore::Finish(Status status, bool wrote)
{
    if (inBatch_) {
        if (status != NOERROR && wrote) {
            Exec(db_, "ROLLBACK");
            batchStatus_ = status;
        }
        return status;
    }
    if (status == NOERROR) {
        int rc = Exec(db_, "COMMIT");
        if (rc == SQLITE_OK)
            return NOERROR;
        status = FromSqlite(rc);
    }
    Exec(db_, "ROLLBACK");
    return status;
}

Status SqliteStore::NextNoteId(int64_t *id)
{
    if (inBatch_ && batchNextId_ != 0) {
        *id = batchNextId_++;
        return *id < kNoteIdLimit ? NOERROR : Fail(ERR_DISK_FULL);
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
    if (*id >= kNoteIdLimit)
        return Fail(ERR_DISK_FULL);
    if (inBatch_) {
        batchNextId_ = *id + 1;
        return NOERROR;
    }
    return WriteMeta("next_note_id", *id + 1);
}

Status SqliteStore::WriteMeta(const char *key, int64_t value)
{
    int rc = Prepare(db_, &writeMeta_, "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)");
    if (rc != SQLITE_OK)
        return FromSqlite(rc);
    Use use(writeMeta_.stmt);
    sqlite3_bind_text(writeMeta_.stmt, 1, key, -1, SQLITE_STATIC);
    sqlite3_bind_int64(writeMeta_.stmt, 2, value);
    rc = sqlite3_step(writeMeta_.stmt);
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
    int rc = Prepare(db_, &insertItem_,
                     "INSERT INTO items(note_id, seq, summary, type, name, value) "
                     "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    if (rc != SQLITE_OK)
        return FromSqlite(rc);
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
 * sequence is another.  Moves *now past the note's last time, so that a
 * note's time never goes backwards, even when the clock does. */
Status SqliteStore::CheckStored(NoteId id, const uint64_t *expected, uint64_t *stored, int64_t *now)
{
    Use use(checkNote_.stmt);
    sqlite3_bind_int64(checkNote_.stmt, 1, id);
    int rc = sqlite3_step(checkNote_.stmt);
    if (rc == SQLITE_DONE)
        return Fail(ERR_NOTE_MISSING);
    if (rc != SQLITE_ROW)
        return FromSqlite(rc);
    if (sqlite3_column_int(checkNote_.stmt, 1) != 0)
        return Fail(ERR_NOTE_DELETED);
    *stored = static_cast<uint64_t>(sqlite3_column_int64(checkNote_.stmt, 0));
    if (expected != nullptr && *stored != *expected)
        return static_cast<Status>(ERR_NOTE_CONFLICT | STS_SERVER | STS_RETRY);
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

Status SqliteStore::SaveInTransaction(Note *note, bool force, bool *wrote)
{
    int rc = Prepare(db_, &checkNote_,
                     "SELECT sequence, deleted, modified FROM notes WHERE note_id = ?1");
    if (rc == SQLITE_OK)
        rc = Prepare(db_, &insertNote_,
                     "INSERT INTO notes(note_id, class, sequence, modified, deleted) "
                     "VALUES(?1, ?2, ?3, ?4, 0)");
    if (rc == SQLITE_OK)
        rc = Prepare(db_, &updateNote_,
                     "UPDATE notes SET sequence = ?2, modified = ?3 WHERE note_id = ?1");
    if (rc == SQLITE_OK)
        rc = Prepare(db_, &deleteItems_, "DELETE FROM items WHERE note_id = ?1");
    if (rc != SQLITE_OK)
        return FromSqlite(rc);
    int64_t now = NowMicros();
    uint64_t sequence = 1;
    Status status;
    if (note->id == 0) {
        int64_t id = 0;
        if ((status = NextNoteId(&id)) != NOERROR)
            return status;
        *wrote = true;
        Use use(insertNote_.stmt);
        sqlite3_bind_int64(insertNote_.stmt, 1, id);
        sqlite3_bind_int(insertNote_.stmt, 2, note->noteClass);
        sqlite3_bind_int64(insertNote_.stmt, 3, 1);
        sqlite3_bind_int64(insertNote_.stmt, 4, now);
        rc = sqlite3_step(insertNote_.stmt);
        if (rc != SQLITE_DONE)
            return FromSqlite(rc);
        if ((status = WriteItems(static_cast<NoteId>(id), note->items)) != NOERROR)
            return status;
        note->id = static_cast<NoteId>(id);
    } else {
        uint64_t stored = 0;
        if ((status = CheckStored(note->id, force ? nullptr : &note->sequence, &stored, &now)) !=
            NOERROR)
            return status;
        sequence = stored + 1;
        *wrote = true;
        {
            Use use(updateNote_.stmt);
            sqlite3_bind_int64(updateNote_.stmt, 1, note->id);
            sqlite3_bind_int64(updateNote_.stmt, 2, static_cast<int64_t>(sequence));
            sqlite3_bind_int64(updateNote_.stmt, 3, now);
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
    note->sequence = sequence;
    note->modified = now;
    return NOERROR;
}

Status SqliteStore::Save(Note *note, bool force)
{
    Status status = Begin();
    if (status != NOERROR)
        return status;
    Note saved = *note;
    bool wrote = false;
    status = Finish(SaveInTransaction(&saved, force, &wrote), wrote);
    if (status == NOERROR)
        *note = std::move(saved);
    return status;
}

Status SqliteStore::DeleteInTransaction(NoteId id, uint64_t sequence, bool *wrote)
{
    int rc = Prepare(db_, &checkNote_,
                     "SELECT sequence, deleted, modified FROM notes WHERE note_id = ?1");
    if (rc == SQLITE_OK)
        rc = Prepare(db_, &deleteNote_,
                     "UPDATE notes SET deleted = 1, sequence = sequence + 1, modified = ?2 "
                     "WHERE note_id = ?1 RETURNING class");
    if (rc == SQLITE_OK)
        rc = Prepare(db_, &deleteItems_, "DELETE FROM items WHERE note_id = ?1");
    if (rc != SQLITE_OK)
        return FromSqlite(rc);
    int64_t now = NowMicros();
    uint64_t stored = 0;
    Status status = CheckStored(id, sequence != 0 ? &sequence : nullptr, &stored, &now);
    if (status != NOERROR)
        return status;
    *wrote = true;
    uint16_t noteClass = NOTE_CLASS_DOCUMENT;
    {
        Use use(deleteNote_.stmt);
        sqlite3_bind_int64(deleteNote_.stmt, 1, id);
        sqlite3_bind_int64(deleteNote_.stmt, 2, now);
        rc = sqlite3_step(deleteNote_.stmt);
        if (rc != SQLITE_ROW)
            return FromSqlite(rc);
        noteClass = static_cast<uint16_t>(sqlite3_column_int(deleteNote_.stmt, 0));
        rc = sqlite3_step(deleteNote_.stmt);
        if (rc != SQLITE_DONE)
            return FromSqlite(rc);
    }
    if ((status = DeleteItems(id)) != NOERROR)
        return status;
    return Touch(noteClass, now);
}

Status SqliteStore::Delete(NoteId id, uint64_t sequence)
{
    Status status = Begin();
    if (status != NOERROR)
        return status;
    bool wrote = false;
    return Finish(DeleteInTransaction(id, sequence, &wrote), wrote);
}

Status SqliteStore::BeginBatch()
{
    if (inBatch_)
        return ERR_BAD_ARGUMENT;
    int rc = Exec(db_, "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK)
        return FromSqlite(rc);
    inBatch_ = true;
    batchStatus_ = NOERROR;
    batchNextId_ = 0;
    batchData_ = batchNonData_ = 0;
    // A bigger page cache while the batch runs keeps the pages being filled
    // in memory instead of spilling them to the log over and over.
    Exec(db_, "PRAGMA cache_size=-65536");
    return NOERROR;
}

Status SqliteStore::EndBatch(bool commit)
{
    if (!inBatch_)
        return ERR_BAD_ARGUMENT;
    Status status = batchStatus_;
    if (status == NOERROR && commit) {
        if (batchNextId_ != 0)
            status = WriteMeta("next_note_id", batchNextId_);
        if (status == NOERROR && batchData_ != 0)
            status = WriteMeta("data_modified", batchData_);
        if (status == NOERROR && batchNonData_ != 0)
            status = WriteMeta("nondata_modified", batchNonData_);
        if (status == NOERROR) {
            int rc = Exec(db_, "COMMIT");
            if (rc != SQLITE_OK)
                status = FromSqlite(rc);
        }
    }
    if (batchStatus_ == NOERROR && (status != NOERROR || !commit))
        Exec(db_, "ROLLBACK");
    inBatch_ = false;
    Exec(db_, "PRAGMA cache_size=-2000");
    // Copy the batch into the database file now, while nobody waits for it;
    // readers still at work keep what they need.
    if (status == NOERROR && commit)
        Exec(db_, "PRAGMA wal_checkpoint(PASSIVE)");
    return status;
}

Status InitialiseDirectory(const std::string &path, std::string_view server, std::string_view file)
{
    sqlite3 *db = nullptr;
    int rc = OpenConnection(path, SQLITE_OPEN_READWRITE, &db);
    if (rc != SQLITE_OK)
        return FromSqlite(rc);
    int64_t now = NowMicros();
    char pragmas[128];
    snprintf(pragmas, sizeof pragmas, "PRAGMA application_id=%d; PRAGMA user_version=%d;",
             kDirectoryAppId, kSchemaVersion);
    // 16 KiB pages: fewer, fuller pages make the long sequential reads of a
    // search cheaper.
    rc = Exec(db, "PRAGMA page_size=16384; PRAGMA journal_mode=WAL");
    if (rc == SQLITE_OK)
        rc = Exec(db, "BEGIN IMMEDIATE");
    if (rc == SQLITE_OK)
        rc = Exec(db, kDirectorySchema);
    if (rc == SQLITE_OK)
        rc = Exec(db, pragmas);
    sqlite3_stmt *s = nullptr;
    if (rc == SQLITE_OK)
        rc = sqlite3_prepare_v2(db,
                                "INSERT INTO meta(key, value) VALUES ('server', ?1), ('file', ?2), "
                                "('created', ?3), ('data_modified', ?3), "
                                "('nondata_modified', ?3), ('next_note_id', 1)",
                                -1, &s, nullptr);
    if (rc == SQLITE_OK) {
        BindName(s, 1, server);
        BindName(s, 2, file);
        sqlite3_bind_int64(s, 3, now);
        rc = sqlite3_step(s);
        if (rc == SQLITE_DONE)
            rc = SQLITE_OK;
    }
    sqlite3_finalize(s);
    if (rc == SQLITE_OK)
        rc = Exec(db, "COMMIT");
    if (rc != SQLITE_OK)
        Exec(db, "ROLLBACK");
    sqlite3_close_v2(db);
    return rc == SQLITE_OK ? NOERROR : FromSqlite(rc);
}

void RemoveStoreFiles(const std::string &path)
{
    unlink(path.c_str());
    unlink((path + "-wal").c_str());
    unlink((path + "-shm").c_str());
}

Status CreateInCatalogue(sqlite3 *cat, const std::string &dataDir, std::string_view server,
                         std::string_view file, std::string *created)
{
    int64_t serverId = 0;
    Status status = FindServer(cat, server, &serverId);
    if (status != NOERROR)
        return status;
    int64_t now = NowMicros();
    sqlite3_stmt *s = nullptr;
    int rc = SQLITE_OK;
    if (serverId == 0) {
        rc = sqlite3_prepare_v2(cat, "INSERT INTO servers(name, created) VALUES(?1, ?2)", -1, &s,
                                nullptr);
        if (rc == SQLITE_OK) {
            BindName(s, 1, server);
            sqlite3_bind_int64(s, 2, now);
            rc = sqlite3_step(s);
        }
        sqlite3_finalize(s);
        if (rc != SQLITE_DONE)
            return Fail(ERR_DATA_DIRECTORY);
        serverId = sqlite3_last_insert_rowid(cat);
    } else {
        std::string existing;
        if ((status = FindDatabase(cat, serverId, file, &existing)) != NOERROR)
            return status;
        if (!existing.empty())
            return Fail(ERR_DB_EXISTS);
    }
    rc = sqlite3_prepare_v2(cat,
                            "INSERT INTO databases(server_id, file_name, store, created) "
                            "VALUES(?1, ?2, 'db-new', ?3)",
                            -1, &s, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_int64(s, 1, serverId);
        BindName(s, 2, file);
        sqlite3_bind_int64(s, 3, now);
        rc = sqlite3_step(s);
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE)
        return Fail(ERR_DATA_DIRECTORY);
    int64_t databaseId = sqlite3_last_insert_rowid(cat);
    char store[64];
    snprintf(store, sizeof store, "db-%06lld.sqlite", static_cast<long long>(databaseId));
    rc = sqlite3_prepare_v2(cat, "UPDATE databases SET store = ?2 WHERE database_id = ?1", -1, &s,
                            nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_int64(s, 1, databaseId);
        sqlite3_bind_text(s, 2, store, -1, SQLITE_STATIC);
        rc = sqlite3_step(s);
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE)
        return Fail(ERR_DATA_DIRECTORY);

    // We hold the catalogue's write lock, so a file of this name can only be
    // left over from a creation that never committed: it is replaced.
    std::string path = dataDir + "/" + store;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        RemoveStoreFiles(path);
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (fd < 0)
        return errno == ENOSPC ? Fail(ERR_DISK_FULL) : Fail(ERR_DATA_DIRECTORY);
    close(fd);
    *created = path;
    return InitialiseDirectory(path, server, file);
}

} // namespace

Status OpenStore(const std::string &dataDir, std::string_view server, std::string_view file,
                 std::unique_ptr<Store> *store)
{
    std::string path;
    Status status = Locate(dataDir, server, file, &path);
    if (status != NOERROR)
        return status;
    auto s = std::make_unique<SqliteStore>(path);
    status = s->Open();
    if (status != NOERROR)
        return status;
    *store = std::move(s);
    return NOERROR;
}

Status CreateStore(const std::string &dataDir, std::string_view server, std::string_view file)
{
    if (dataDir.empty() || !MakeDirectories(dataDir))
        return Fail(ERR_DATA_DIRECTORY);
    Catalogue cat;
    Status status = OpenCatalogue(dataDir, true, &cat);
    if (status != NOERROR)
        return status;
    std::string created;
    status = CreateInCatalogue(cat.db, dataDir, server, file, &created);
    if (status == NOERROR) {
        int rc = Exec(cat.db, "COMMIT");
        if (rc != SQLITE_OK)
            status = FromSqlite(rc);
    }
    if (status != NOERROR) {
        Exec(cat.db, "ROLLBACK");
        if (!created.empty())
            RemoveStoreFiles(created);
    }
    return status;
}

Status LocateStore(const std::string &dataDir, std::string_view server, std::string_view file,
                   std::string *location)
{
    return Locate(dataDir, server, file, location);
}

} // namespace nn
