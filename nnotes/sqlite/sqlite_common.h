/*
 * sqlite_common.h - what the files of the SQLite backend share: the file
 * layout's constants, the status of a failed SQLite call, statements and
 * connections, the catalogue, the schema checks and the read-ahead of a scan.
 *
 * Nothing here is seen outside the SQLite backend; the rest of the
 * library reaches it only through its record (sqlite_backend.cpp, backend.h) and
 * store.h.
 */
#ifndef NNOTES_SQLITE_COMMON_H
#define NNOTES_SQLITE_COMMON_H

#include <sqlite3.h>
#include <stdint.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/store.h"

namespace nn::sqlite
{

constexpr int kDirectoryAppId = 0x4E4E4442; // "NNDB"
constexpr int kCatalogueAppId = 0x4E4E4354; // "NNCT"
constexpr int kSchemaVersion = 2;           // of the catalogue
constexpr int kDirectoryVersion = 3;        // of a directory file made now
constexpr int kDirectoryVersionNoIndex = 2; // one without the stamp index, still served
constexpr int64_t kNoteIdLimit = int64_t(1) << 31;

/* The status of a failed SQLite call; `systemErrno` (sqlite3_system_errno)
 * tells a full disk or a lack of descriptors apart from other I/O errors. */
Status FromSqlite(int rc, int systemErrno = 0);

/* The same, with the system's error number of the connection's last call. */
Status FromSqlite(sqlite3 *db, int rc);

/* The status of a failed system call on a database file. */
Status FromErrno(int error);

/* An error number with the flag that says the store reported it. */
Status Fail(Status number);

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

/* Runs `f` when the scope ends. */
template <typename F> struct AtExit {
    F f;
    ~AtExit()
    {
        f();
    }
};
template <typename F> AtExit(F) -> AtExit<F>;

/* Prepares the statement once, for the life of its connection. */
int Prepare(sqlite3 *db, Statement *s, const char *sql);

/* Binds a name; an empty view may have no data pointer, which SQLite would
 * take for NULL. */
void BindName(sqlite3_stmt *s, int column, std::string_view name);

int Exec(sqlite3 *db, const char *sql);

/* One integer from a query without parameters; SQLITE_ROW when there was one. */
int QueryInt(sqlite3 *db, const char *sql, int64_t *value);

/* The name of the file layer our connections open files through
 * (sqlite_vfs.cpp); null for SQLite's default. */
const char *FileLayer();

/* Opens a connection with the settings every connection of ours has; on a
 * failure *systemErrno, when given, receives the system's error number. */
int OpenConnection(const std::string &path, int mode, sqlite3 **out, int *systemErrno = nullptr);

/* After an open: a log longer than commits leave it (8 MiB), left by a
 * program that did not get to fold it (killed after its commit, or held off
 * by readers till it closed), is copied into the database and emptied when
 * no one else reads it, so that the programs after this one do not each
 * read all of it. */
void FoldLeftBehind(sqlite3 *db);

/* Bounds the work of the statements run on `db` from now on: once about
 * *budget thousand steps of SQLite's machine are spent, they fail with
 * SQLITE_INTERRUPT.  A null budget lifts the bound. */
void BoundWork(sqlite3 *db, int64_t *budget);

/* After a commit that failed: the log's frames of that commit may be whole
 * in the file though the commit was reported as failed (a failed sync), and
 * a log kept between runs would give them back to the next program that
 * rebuilds its index from the file.  Closing the connection then copies
 * what was committed into the database and empties the log, frames and
 * all; a later commit on it overwrites them.  The log and its index stay
 * (emptied, not removed): on a full disk a reader could not make them
 * again, and no one could open the database until there was room. */
void AfterFailedCommit(sqlite3 *db);

/* Finalizes the statements, then closes the connection. */
void Close(sqlite3 *db, std::initializer_list<Statement *> statements);

/* Binds an item's value with the storage class that fits its type. */
int BindValue(sqlite3_stmt *s, int column, const Item &item);

/* Reads a value column back in the encoding of `type`; `scratch` holds a
 * number's 8 bytes. */
void ColumnValue(sqlite3_stmt *s, int column, uint16_t type, unsigned char scratch[8],
                 const unsigned char **value, uint32_t *length);

/* In a test build of the library only (NNOTES_FAULTS defined): true when the
 * environment variable NNOTES_FAULTS names `point`, so that a test can make a
 * call fail that nothing outside the library can make fail.  Always false in
 * the library itself. */
#ifdef NNOTES_FAULTS
bool Fault(const char *point);
#else
constexpr bool Fault(const char *)
{
    return false;
}
#endif

/* --- schema and file checks (sqlite_schema.cpp) --- */

/* Looks at the file before SQLite does, to tell a missing, unreadable or
 * foreign file apart from a damaged database; a FIFO, a folder or a device
 * (in its place or in that of its log) is ERR_NOT_DIRECTORY, at once. */
Status CheckFile(const std::string &path);

/* The same for a file that may still be empty (the catalogue): only that it
 * and its companions are plain files. */
Status CheckPlainFile(const std::string &path);

/* Checks that an open connection holds a directory database of our schema,
 * exactly: ERR_NOT_DIRECTORY for another program's file or version,
 * ERR_DB_DAMAGED when tables, indexes, views or triggers differ from ours.
 * *stampIndex, when given, tells whether the file has the index on the
 * notes' stamps (a file of version 2 has not, until dirctl upgrade). */
Status CheckDirectorySchema(sqlite3 *db, bool *stampIndex = nullptr);

/* *same is true when sqlite_master holds exactly what `schema` makes in an
 * empty database; returns the SQLite result of reading it. */
int MatchSchema(sqlite3 *db, const char *schema, bool *same);

/* ERR_DB_DAMAGED when a note ID in the file lies outside 1..2^31-1; with
 * the same statement, the database's two times (0 when missing), which an
 * open reads next. */
Status CheckNoteIdsReadTimes(sqlite3 *db, int64_t *dataModified, int64_t *nonDataModified);

/* Writes the schema and the first meta rows into a new, empty file. */
Status InitialiseDirectory(const std::string &path, std::string_view server, std::string_view file);

/* Brings a file of an earlier schema version to the current one, all or
 * nothing; *upgraded says whether there was anything to do. */
Status UpgradeDirectory(const std::string &path, bool *upgraded);

/* Removes a store file with its log and index. */
void RemoveStoreFiles(const std::string &path);

/* --- the catalogue (sqlite_catalogue.cpp) --- */

/* The path of the database file of `file` on `server`. */
Status Locate(const std::string &dataDir, std::string_view server, std::string_view file,
              std::string *path);

/* Creates the database, the server too when it is new, and the data
 * directory and its catalogue when they are missing; with `fill`, fills it
 * before the catalogue names it (CreateStore). */
Status Create(const std::string &dataDir, std::string_view server, std::string_view file,
              const FillStore *fill);

/* Upgrades the database of `file` on `server` (UpgradeDirectory). */
Status Upgrade(const std::string &dataDir, std::string_view server, std::string_view file,
               bool *upgraded);

/* The catalogue's listings and dropping a database, for administrators
 * (stores.h; sqlite_admin.cpp). */
Status ListServers(const std::string &dataDir, std::vector<std::string> *servers);
Status ListDatabases(const std::string &dataDir, std::string_view server,
                     std::vector<std::string> *files);
Status Drop(const std::string &dataDir, std::string_view server, std::string_view file);

/* --- the store (sqlite_store.cpp) --- */

Status OpenAt(const std::string &path, std::unique_ptr<Store> *store);

/* --- the read-ahead of a scan (sqlite_scan.cpp) --- */

constexpr int kMaxWorkers = 4;

/* A connection for scans, with its statements. */
struct Reader {
    sqlite3 *db = nullptr;
    bool stampIndex = false; // the file has the index on the stamps
    Statement range, next, notes, summaries, allItems, changed, noteItems;
    ~Reader()
    {
        Close(db, {&range, &next, &notes, &summaries, &allItems, &changed, &noteItems});
    }
};

/* The lowest and highest note ID, deleted notes included; low > high when
 * there is none.  ERR_DB_DAMAGED for IDs outside 1..2^31-1. */
Status NoteRange(Reader *r, int64_t *low, int64_t *high);

/* Prepares the reader's statements for a scan of that kind. */
Status PrepareScan(Reader *r, ScanItems what);

/* How many readers a scan over `span` note IDs gets. */
int WorkersFor(int64_t span);

/* Note IDs per chunk for a database file of that path: about as many as fill
 * one batch. */
int64_t ChunkIds(const std::string &path, int64_t span);

/* Reads the notes stamped after request.since through the stamp index,
 * deleted ones too when the request asks for them, inside the reader's
 * read transaction, and hands them to the sink in note-ID order: the work
 * of what changed, not of the whole directory. */
Status ReadChanged(Reader *r, const ScanRequest &request, ScanSink &sink);

/* Reads the notes low..high of the request with `count` readers, each inside
 * its read transaction of one and the same snapshot, and hands them to the
 * sink in note-ID order on the caller's thread.  A reader takes about
 * chunkIds IDs at a time to begin with. */
Status ReadAhead(Reader *const *readers, int count, const ScanRequest &request, int64_t low,
                 int64_t high, int64_t chunkIds, ScanSink &sink);

} // namespace nn::sqlite

#endif
