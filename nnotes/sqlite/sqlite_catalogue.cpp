/*
 * sqlite_catalogue.cpp - the catalogue of servers and databases in a data
 * directory.
 *
 * The data directory holds a catalogue, catalogue.sqlite, which maps server
 * names and file names (both matched without regard to ASCII case) to the
 * database files the library named itself, db-000001.sqlite and so on.  A
 * name a caller passes is only ever looked up in the catalogue, never used to
 * build a path.
 *
 * In this file: the catalogue's schema; folders and the library's
 * file names; opening and checking the catalogue; finding a server and its
 * database (FindServerDatabase); creating one in the catalogue
 * (CreateInCatalogue, FillNew, Create); Locate and Upgrade.
 */
#include <errno.h>
#include <stdio.h>

#include "core/host.h"
#include "os/os.h"
#include "sqlite/sqlite_common.h"

namespace nn::sqlite
{

namespace
{

const char kCatalogueName[] = "catalogue.sqlite";
constexpr int64_t kCatalogueWork = 100000; // thousands of SQLite steps its checks may take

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

/* Makes the folder `path` and the missing folders above it.  Each one made
 * is synced into its parent, so that a power cut cannot take the data
 * folder, and a catalogue that returned in it, away again. */
bool MakeDirectories(const std::string &path)
{
    os::Kind kind;
    if (os::Inspect(path, &kind) == 0 && kind != os::Kind::Missing)
        return kind == os::Kind::Folder;
    std::string parent = os::Parent(path);
    if (!parent.empty() && !MakeDirectories(parent))
        return false;
    int error = os::MakeFolder(path);
    if (error == EEXIST)
        return true;
    return error == 0 && (parent.empty() || os::SyncFolder(parent) == 0);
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

Status CheckCatalogue(sqlite3 *db, bool create);

/* The catalogue, open for one lookup or one creation. */
struct Catalogue {
    sqlite3 *db = nullptr;
    ~Catalogue()
    {
        sqlite3_close_v2(db);
    }
};

/* What a failed SQLite call on the catalogue means: a lock, a full disk or
 * no descriptors left say so; anything else is a catalogue we cannot use. */
Status CatalogueStatus(int rc, int systemErrno)
{
    Status status = FromSqlite(rc, systemErrno);
    switch (status & ERR_MASK) {
    case ERR_DB_BUSY:
    case ERR_DISK_FULL:
    case ERR_TOO_MANY_HANDLES:
    case ERR_NO_MEMORY:
        return status;
    default:
        return Fail(ERR_DATA_DIRECTORY);
    }
}

Status CatalogueStatus(sqlite3 *db, int rc)
{
    return CatalogueStatus(rc, db != nullptr ? sqlite3_system_errno(db) : 0);
}

/* What a failed creation of a file in the data folder means. */
Status CreateFileStatus(int error)
{
    Status status = FromErrno(error);
    switch (status & ERR_MASK) {
    case ERR_DISK_FULL:
    case ERR_TOO_MANY_HANDLES:
    case ERR_NO_MEMORY:
        return status;
    default:
        return Fail(ERR_DATA_DIRECTORY);
    }
}

Status OpenCatalogue(const std::string &dataDir, bool create, Catalogue *cat)
{
    if (dataDir.empty())
        return Fail(ERR_DATA_DIRECTORY);
    os::Kind kind;
    if (os::Inspect(dataDir, &kind) != 0 || kind != os::Kind::Folder)
        return Fail(ERR_DATA_DIRECTORY);
    std::string path = os::Join(dataDir, kCatalogueName);
    if (create) {
        int error = os::CreateNewFile(path);
        if (error != 0 && error != EEXIST)
            return CreateFileStatus(error);
        // A creation writes only where no other user could have planted a
        // link, the data folder or the catalogue (in /tmp, say): checked
        // again once they are there, so that nothing made meanwhile slips
        // past.
        if (os::CheckUnplanted(path) != 0)
            return Fail(ERR_DATA_DIRECTORY);
    } else if (int error = os::Inspect(path, &kind); error != 0 || kind == os::Kind::Missing) {
        // No catalogue yet: no directory has been created here.
        return error == 0 ? Fail(ERR_NO_DIRECTORY) : Fail(ERR_DATA_DIRECTORY);
    }
    // A FIFO or a device in its place would block SQLite for ever.
    Status status = CheckPlainFile(path);
    if (status != NOERROR)
        return (status & ERR_MASK) == ERR_NOT_DIRECTORY ||
                       (status & ERR_MASK) == ERR_TOO_MANY_HANDLES
                   ? status
                   : Fail(ERR_DATA_DIRECTORY);
    // Read and write even for a lookup: a creation killed while it
    // committed leaves a hot journal, which only a connection that may write
    // rolls back; a read-only one would fail on it, on every server, until
    // the next creation.  SQLite opens the file read-only by itself when it
    // may not be written, and without CREATE nothing is ever made.
    int systemErrno = 0;
    int rc = OpenConnection(path, SQLITE_OPEN_READWRITE, &cat->db, &systemErrno);
    if (rc != SQLITE_OK)
        return CatalogueStatus(rc, systemErrno);
    // A write of the catalogue commits by removing its journal; EXTRA syncs
    // the folder after that, so that a power cut cannot bring the journal
    // back for the next lookup to roll a creation that returned back.
    if ((rc = Exec(cat->db, "PRAGMA synchronous=EXTRA")) != SQLITE_OK)
        return CatalogueStatus(cat->db, rc);
    // Bounded, as the catalogue may not be ours; the schema check below
    // leaves no view or trigger of someone else's to run afterwards.
    int64_t budget = kCatalogueWork;
    BoundWork(cat->db, &budget);
    // A lookup reads in one transaction, which closing the catalogue ends:
    // each statement on its own would take and drop the file's lock, and
    // look for a journal and read the file's header again.
    if (!create && (rc = Exec(cat->db, "BEGIN")) != SQLITE_OK)
        return CatalogueStatus(cat->db, rc);
    status = CheckCatalogue(cat->db, create);
    BoundWork(cat->db, nullptr);
    return status;
}

/* Makes the tables of a new catalogue (inside the creation's transaction)
 * and checks that the catalogue is ours, exactly. */
Status CheckCatalogue(sqlite3 *db, bool create)
{
    int rc;
    if (create) {
        rc = Exec(db, "BEGIN IMMEDIATE");
        if (rc != SQLITE_OK)
            return CatalogueStatus(db, rc);
        int64_t version = 0;
        rc = QueryInt(db, "PRAGMA user_version", &version);
        if (rc == SQLITE_ROW && version == 0) {
            rc = Exec(db, kCatalogueSchema);
            char pragmas[96];
            snprintf(pragmas, sizeof pragmas, "PRAGMA application_id=%d; PRAGMA user_version=%d",
                     kCatalogueAppId, kSchemaVersion);
            if (rc == SQLITE_OK)
                rc = Exec(db, pragmas);
        }
        if (rc != SQLITE_OK && rc != SQLITE_ROW) {
            Status status = CatalogueStatus(db, rc);
            Exec(db, "ROLLBACK");
            return status;
        }
    }
    int64_t appId = 0, tables = 0;
    rc = QueryInt(db, "PRAGMA application_id", &appId);
    if (rc == SQLITE_ROW && appId == 0)
        rc = QueryInt(db, "SELECT count(*) FROM sqlite_master", &tables);
    if (rc != SQLITE_ROW)
        return CatalogueStatus(db, rc);
    // Empty: the first creation here was cut short before it committed, so
    // no directory was ever made.
    if (appId == 0 && tables == 0)
        return Fail(ERR_NO_DIRECTORY);
    if (appId != kCatalogueAppId)
        return Fail(ERR_DATA_DIRECTORY);
    bool same = false;
    if ((rc = MatchSchema(db, kCatalogueSchema, &same)) != SQLITE_OK)
        return CatalogueStatus(db, rc);
    return same ? NOERROR : Fail(ERR_DATA_DIRECTORY);
}

/* Finds the server and the store name of its database in one statement:
 * *serverId is 0 when there is no server of that name, and *store empty
 * when the server has no such database. */
Status FindServerDatabase(sqlite3 *db, std::string_view server, std::string_view file,
                          int64_t *serverId, std::string *store)
{
    *serverId = 0;
    store->clear();
    sqlite3_stmt *s = nullptr;
    int rc = sqlite3_prepare_v2(db,
                                "SELECT s.server_id, d.store FROM servers s LEFT JOIN databases d "
                                "ON d.server_id = s.server_id AND d.file_name = ?2 "
                                "WHERE s.name = ?1",
                                -1, &s, nullptr);
    if (rc == SQLITE_OK) {
        BindName(s, 1, server);
        BindName(s, 2, file);
        rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) {
            *serverId = sqlite3_column_int64(s, 0);
            const unsigned char *text = sqlite3_column_text(s, 1);
            store->assign(text != nullptr ? reinterpret_cast<const char *>(text) : "");
        }
    }
    sqlite3_finalize(s);
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? NOERROR : CatalogueStatus(db, rc);
}

Status CreateInCatalogue(sqlite3 *cat, const std::string &dataDir, std::string_view server,
                         std::string_view file, std::string *created)
{
    int64_t serverId = 0;
    std::string existing;
    Status status = FindServerDatabase(cat, server, file, &serverId, &existing);
    if (status != NOERROR)
        return status;
    if (!existing.empty())
        return Fail(ERR_DB_EXISTS);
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
            return CatalogueStatus(cat, rc);
        serverId = sqlite3_last_insert_rowid(cat);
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
        return CatalogueStatus(cat, rc);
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
        return CatalogueStatus(cat, rc);

    // We hold the catalogue's write lock, so a file of this name can only be
    // left over from a creation that never committed: it is replaced.
    std::string path = os::Join(dataDir, store);
    int error = os::CreateNewFile(path);
    if (error == EEXIST) {
        RemoveStoreFiles(path);
        error = os::CreateNewFile(path);
    }
    if (error != 0)
        return CreateFileStatus(error);
    *created = path;
    return InitialiseDirectory(path, server, file);
}

} // namespace

Status Locate(const std::string &dataDir, std::string_view server, std::string_view file,
              std::string *path)
{
    Catalogue cat;
    Status status = OpenCatalogue(dataDir, false, &cat);
    if (status != NOERROR)
        return status;
    int64_t serverId = 0;
    std::string store;
    status = FindServerDatabase(cat.db, server, file, &serverId, &store);
    if (status != NOERROR)
        return status;
    if (serverId == 0)
        return Fail(ERR_UNKNOWN_SERVER);
    if (store.empty())
        return Fail(ERR_NO_SUCH_DATABASE);
    if (!OurStoreName(store))
        return Fail(ERR_DATA_DIRECTORY);
    *path = os::Join(dataDir, store);
    return NOERROR;
}

Status Upgrade(const std::string &dataDir, std::string_view server, std::string_view file,
               bool *upgraded)
{
    *upgraded = false;
    std::string path;
    Status status = Locate(dataDir, server, file, &path);
    return status != NOERROR ? status : UpgradeDirectory(path, upgraded);
}

namespace
{

/* Fills the new database at `path` in one batch of its own. */
Status FillNew(const std::string &path, const FillStore &fill)
{
    std::unique_ptr<Store> store;
    Status status = OpenAt(path, &store);
    if (status == NOERROR)
        status = store->BeginBatch();
    if (status != NOERROR)
        return status;
    status = fill(*store);
    Status ended = store->EndBatch(status == NOERROR);
    return status != NOERROR ? status : ended;
}

} // namespace

Status Create(const std::string &dataDir, std::string_view server, std::string_view file,
              const FillStore *fill)
{
    // Nothing is made through a link or in a folder that another user
    // planted; OpenCatalogue checks again once the folder is there.
    if (dataDir.empty() || os::CheckUnplanted(dataDir) != 0 || !MakeDirectories(dataDir))
        return Fail(ERR_DATA_DIRECTORY);
    Catalogue cat;
    Status status = OpenCatalogue(dataDir, true, &cat);
    if (status != NOERROR)
        return status;
    std::string created;
    status = CreateInCatalogue(cat.db, dataDir, server, file, &created);
    // The fill runs while the catalogue's transaction is open: no one finds
    // the database before the catalogue commits, and a fill that fails or
    // is cut short (a kill, a power cut) leaves a file that no committed
    // row names, replaced by the next creation.
    if (status == NOERROR && fill != nullptr)
        status = FillNew(created, *fill);
    if (status == NOERROR) {
        int rc = Exec(cat.db, "COMMIT");
        if (rc != SQLITE_OK)
            status = CatalogueStatus(cat.db, rc);
    }
    if (status != NOERROR) {
        Exec(cat.db, "ROLLBACK");
        if (!created.empty())
            RemoveStoreFiles(created);
    }
    return status;
}

} // namespace nn::sqlite
