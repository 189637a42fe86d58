/*
 * sqlite_admin.cpp - listing the servers and databases of the SQLite
 * catalogue, and removing a database from it.
 *
 * A listing reads the catalogue in one read transaction.  A drop takes the
 * catalogue's write lock, removes the database's row (and its server's, when
 * it was the last one) and commits; only then is the file removed, so a crash
 * in between leaves a file no one names, never a name without its file.  The
 * catalogue never gives a store name out twice (AUTOINCREMENT), so such a
 * file cannot be taken for a later database.
 */
#include <errno.h>

#include "os/os.h"
#include "sqlite/sqlite_common.h"

namespace nn::sqlite
{

namespace
{

/* Opens the catalogue of dataDir; *none is set when there is none yet (no
 * server was ever created there), or only the empty file that a first
 * creation killed before its commit leaves.  The callers then fail with
 * ERR_NO_DIRECTORY, as a PostgreSQL database without our tables does. */
Status OpenCatalogue(const std::string &dataDir, int mode, sqlite3 **db, bool *none)
{
    *db = nullptr;
    *none = false;
    os::Kind kind;
    if (dataDir.empty() || os::Inspect(dataDir, &kind) != 0 || kind != os::Kind::Folder)
        return Fail(ERR_DATA_DIRECTORY);
    std::string path = os::Join(dataDir, "catalogue.sqlite");
    if (int error = os::Inspect(path, &kind); error != 0 || kind == os::Kind::Missing) {
        if (error != 0)
            return Fail(ERR_DATA_DIRECTORY);
        *none = true;
        return NOERROR;
    }
    // EXTRA: the folder is synced after the commit removes the journal, so
    // that a drop that returned is not rolled back after a power cut.
    if (OpenConnection(path, mode, db) != SQLITE_OK ||
        Exec(*db, "PRAGMA synchronous=EXTRA") != SQLITE_OK) {
        sqlite3_close_v2(*db);
        *db = nullptr;
        return Fail(ERR_DATA_DIRECTORY);
    }
    int64_t appId = 0, tables = 0;
    int rc = QueryInt(*db, "PRAGMA application_id", &appId);
    if (rc == SQLITE_ROW && appId == 0)
        rc = QueryInt(*db, "SELECT count(*) FROM sqlite_master", &tables);
    bool empty = rc == SQLITE_ROW && appId == 0 && tables == 0;
    if (rc != SQLITE_ROW || empty || appId != kCatalogueAppId) {
        sqlite3_close_v2(*db);
        *db = nullptr;
        *none = empty;
        return empty ? NOERROR : Fail(ERR_DATA_DIRECTORY);
    }
    return NOERROR;
}

/* Appends the first column of every row of the statement to `out`. */
Status Names(sqlite3_stmt *s, std::vector<std::string> *out)
{
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        const char *text = reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
        out->emplace_back(text != nullptr ? text : "",
                          static_cast<size_t>(sqlite3_column_bytes(s, 0)));
    }
    return rc == SQLITE_DONE ? NOERROR : FromSqlite(rc);
}

/* The server's ID, 0 when there is none of that name. */
Status ServerId(sqlite3 *db, std::string_view server, int64_t *id)
{
    *id = 0;
    sqlite3_stmt *s = nullptr;
    int rc =
        sqlite3_prepare_v2(db, "SELECT server_id FROM servers WHERE name = ?1", -1, &s, nullptr);
    if (rc == SQLITE_OK) {
        BindName(s, 1, server);
        rc = sqlite3_step(s);
        if (rc == SQLITE_ROW)
            *id = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? NOERROR : FromSqlite(rc);
}

/* Runs a statement with one integer parameter and, when given, a name. */
int Run(sqlite3 *db, const char *sql, int64_t id, std::string_view name = {}, bool bindName = false)
{
    sqlite3_stmt *s = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_int64(s, 1, id);
        if (bindName)
            BindName(s, 2, name);
        rc = sqlite3_step(s);
    }
    sqlite3_finalize(s);
    return rc;
}

} // namespace

Status ListServers(const std::string &dataDir, std::vector<std::string> *servers)
{
    servers->clear();
    sqlite3 *db = nullptr;
    bool none = false;
    Status status = OpenCatalogue(dataDir, SQLITE_OPEN_READONLY, &db, &none);
    if (status != NOERROR)
        return status;
    if (none)
        return Fail(ERR_NO_DIRECTORY);
    AtExit closeDb{[&] { sqlite3_close_v2(db); }};
    sqlite3_stmt *s = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT name FROM servers ORDER BY name", -1, &s, nullptr);
    if (rc != SQLITE_OK)
        return Fail(ERR_DATA_DIRECTORY);
    status = Names(s, servers);
    sqlite3_finalize(s);
    return status;
}

Status ListDatabases(const std::string &dataDir, std::string_view server,
                     std::vector<std::string> *files)
{
    files->clear();
    sqlite3 *db = nullptr;
    bool none = false;
    Status status = OpenCatalogue(dataDir, SQLITE_OPEN_READONLY, &db, &none);
    if (status != NOERROR)
        return status;
    if (none)
        return Fail(ERR_NO_DIRECTORY);
    AtExit closeDb{[&] { sqlite3_close_v2(db); }};
    if (Exec(db, "BEGIN") != SQLITE_OK)
        return Fail(ERR_DATA_DIRECTORY);
    AtExit endRead{[&] { Exec(db, "COMMIT"); }};
    int64_t serverId = 0;
    if ((status = ServerId(db, server, &serverId)) != NOERROR)
        return status;
    if (serverId == 0)
        return Fail(ERR_UNKNOWN_SERVER);
    sqlite3_stmt *s = nullptr;
    int rc = sqlite3_prepare_v2(
        db, "SELECT file_name FROM databases WHERE server_id = ?1 ORDER BY file_name", -1, &s,
        nullptr);
    if (rc != SQLITE_OK)
        return Fail(ERR_DATA_DIRECTORY);
    sqlite3_bind_int64(s, 1, serverId);
    status = Names(s, files);
    sqlite3_finalize(s);
    return status;
}

Status Drop(const std::string &dataDir, std::string_view server, std::string_view file)
{
    sqlite3 *db = nullptr;
    bool none = false;
    Status status = OpenCatalogue(dataDir, SQLITE_OPEN_READWRITE, &db, &none);
    if (status != NOERROR)
        return status;
    if (none)
        return Fail(ERR_NO_DIRECTORY);
    AtExit closeDb{[&] { sqlite3_close_v2(db); }};
    int rc = Exec(db, "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK)
        return FromSqlite(rc);
    bool committed = false;
    AtExit rollback{[&] {
        if (!committed)
            Exec(db, "ROLLBACK");
    }};
    int64_t serverId = 0;
    if ((status = ServerId(db, server, &serverId)) != NOERROR)
        return status;
    if (serverId == 0)
        return Fail(ERR_UNKNOWN_SERVER);
    sqlite3_stmt *s = nullptr;
    std::string store;
    rc = sqlite3_prepare_v2(
        db, "SELECT store FROM databases WHERE server_id = ?1 AND file_name = ?2", -1, &s, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_int64(s, 1, serverId);
        BindName(s, 2, file);
        rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) {
            const char *text = reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
            store = text != nullptr ? text : "";
        }
    }
    sqlite3_finalize(s);
    if (rc == SQLITE_DONE)
        return Fail(ERR_NO_SUCH_DATABASE);
    if (rc != SQLITE_ROW)
        return FromSqlite(rc);
    // Only a name the library made itself is ever turned into a path.
    bool ours = store.size() > 10 && store.compare(0, 3, "db-") == 0 &&
                store.compare(store.size() - 7, 7, ".sqlite") == 0 &&
                store.find_first_not_of("0123456789", 3) == store.size() - 7;
    if (!ours)
        return Fail(ERR_DATA_DIRECTORY);
    rc = Run(db, "DELETE FROM databases WHERE server_id = ?1 AND file_name = ?2", serverId, file,
             true);
    if (rc == SQLITE_DONE)
        rc = Run(db,
                 "DELETE FROM servers WHERE server_id = ?1 AND NOT EXISTS "
                 "(SELECT 1 FROM databases WHERE server_id = ?1)",
                 serverId);
    if (rc == SQLITE_DONE)
        rc = Exec(db, "COMMIT");
    if (rc != SQLITE_OK && rc != SQLITE_DONE)
        return FromSqlite(rc);
    committed = true;
    RemoveStoreFiles(os::Join(dataDir, store));
    return NOERROR;
}

} // namespace nn::sqlite
