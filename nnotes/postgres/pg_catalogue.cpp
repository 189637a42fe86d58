/*
 * pg_catalogue.cpp - the schema "nnotes" in a PostgreSQL database: its
 * tables, the check of its version on every lookup, the catalogue of
 * servers and databases, and the creation of a directory database.
 *
 * Looking a database up never creates or alters anything.  Creating one
 * creates the schema first when the database holds none of ours, all in one
 * transaction under an advisory lock, so two creates at once cannot both
 * make the tables.
 */
#include <stdlib.h>

#include "core/host.h"
#include "postgres/pg_common.h"

namespace nn::pg
{

namespace
{

/* The advisory lock that creations hold: "NNCT". */
constexpr const char *kCreateLock = "SELECT pg_advisory_xact_lock(1313752916)";

const char kSchema[] = R"(
CREATE SCHEMA nnotes;
CREATE TABLE nnotes.version(
  product text NOT NULL,
  version integer NOT NULL
);
INSERT INTO nnotes.version VALUES ('nnotes directory', 1);
CREATE TABLE nnotes.servers(
  server_id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  name text NOT NULL,
  name_key text NOT NULL UNIQUE,
  created bigint NOT NULL
);
CREATE TABLE nnotes.databases(
  db_id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  server_id bigint NOT NULL REFERENCES nnotes.servers,
  file_name text NOT NULL,
  file_key text NOT NULL,
  created bigint NOT NULL,
  data_modified bigint NOT NULL,
  nondata_modified bigint NOT NULL,
  next_note_id bigint NOT NULL,
  last_stamp bigint NOT NULL,
  UNIQUE(server_id, file_key)
);
CREATE TABLE nnotes.notes(
  db_id bigint NOT NULL,
  note_id integer NOT NULL,
  class integer NOT NULL,
  sequence bigint NOT NULL,
  modified bigint NOT NULL,
  deleted boolean NOT NULL DEFAULT false,
  summary bytea NOT NULL,
  PRIMARY KEY(db_id, note_id)
);
CREATE INDEX notes_modified ON nnotes.notes(db_id, modified);
CREATE TABLE nnotes.items(
  db_id bigint NOT NULL,
  note_id integer NOT NULL,
  seq integer NOT NULL,
  summary boolean NOT NULL,
  type integer NOT NULL,
  name text NOT NULL,
  value bytea NOT NULL,
  PRIMARY KEY(db_id, note_id, seq)
);
)";

/* The notice of a commit that changed a database's notes: every write
 * moves the database's last_stamp in its counter row, once per
 * transaction (a batch once at its end), and the server sends the notice
 * only when that transaction commits.  Notices of one transaction on one
 * channel are folded into one by the server. */
const char kChangeTrigger[] = R"(
CREATE OR REPLACE FUNCTION nnotes.notify_change() RETURNS trigger LANGUAGE plpgsql AS $f$
BEGIN
  PERFORM pg_catalog.pg_notify('nnotes_change_' || NEW.db_id, '');
  RETURN NULL;
END
$f$;
CREATE TRIGGER databases_notify_change AFTER UPDATE OF last_stamp ON nnotes.databases
  FOR EACH ROW WHEN (NEW.last_stamp <> OLD.last_stamp) EXECUTE FUNCTION nnotes.notify_change();
)";

/* True in the one column when the schema lacks the trigger. */
const char kChangeTriggerMissing[] =
    "SELECT NOT EXISTS(SELECT 1 FROM pg_catalog.pg_trigger WHERE tgname = "
    "'databases_notify_change' AND tgrelid = 'nnotes.databases'::regclass)";

const char kWhereTag[] = " db_id=";

/* Checks the version rows of a result whose first two columns are product
 * and version. */
Status CheckVersion(const PGresult *r)
{
    if (PQntuples(r) != 1 || PQgetisnull(r, 0, 0) || PQgetisnull(r, 0, 1))
        return Fail(ERR_NOT_DIRECTORY);
    std::string_view product(PQgetvalue(r, 0, 0), static_cast<size_t>(PQgetlength(r, 0, 0)));
    if (product != kProduct || GetInt4(r, 0, 1) != kSchemaVersion)
        return Fail(ERR_NOT_DIRECTORY);
    return NOERROR;
}

/* After a lookup found no version table: no schema of ours at all means no
 * directory was ever created in this database (ERR_NO_DIRECTORY); anything
 * else is not ours. */
Status WithoutVersionTable(PGconn *conn, Status failure)
{
    if ((failure & ERR_MASK) != ERR_NOT_DIRECTORY)
        return failure;
    Result r;
    Status status = Params().Exec(conn, "SELECT to_regnamespace('nnotes') IS NULL AS none", &r);
    if (status != NOERROR)
        return status;
    return GetBool(r.get(), 0, 0) ? Fail(ERR_NO_DIRECTORY) : Fail(ERR_NOT_DIRECTORY);
}

bool ValidNames(std::string_view server, std::string_view file)
{
    return ValidText(server) && ValidText(file);
}

/* Makes the schema when there is none and the rows of the new database
 * (*dbId), inside the caller's transaction. */
Status CreateIn(PGconn *conn, std::string_view server, std::string_view file, int64_t *dbId)
{
    Status status = Exec(conn, kCreateLock);
    if (status != NOERROR)
        return status;
    Result r;
    if ((status = Params().Exec(conn,
                                "SELECT to_regnamespace('nnotes') IS NOT NULL, "
                                "to_regclass('nnotes.version') IS NOT NULL",
                                &r)) != NOERROR)
        return status;
    bool schema = GetBool(r.get(), 0, 0), versionTable = GetBool(r.get(), 0, 1);
    if (!schema) {
        if ((status = Exec(conn, kSchema)) != NOERROR ||
            (status = Exec(conn, kChangeTrigger)) != NOERROR)
            return status;
    } else if (!versionTable) {
        return Fail(ERR_NOT_DIRECTORY);
    }
    if ((status = Params().Exec(conn, "SELECT product, version FROM nnotes.version", &r)) !=
        NOERROR)
        return status;
    if ((status = CheckVersion(r.get())) != NOERROR)
        return status;

    std::string serverKey = NameKey(server), fileKey = NameKey(file);
    if ((status = Params().Text(serverKey).Exec(
             conn, "SELECT server_id FROM nnotes.servers WHERE name_key = $1", &r)) != NOERROR)
        return status;
    int64_t serverId = 0;
    if (PQntuples(r.get()) == 1) {
        serverId = GetInt8(r.get(), 0, 0);
        if ((status = Params().Int(serverId).Text(fileKey).Exec(
                 conn, "SELECT 1 FROM nnotes.databases WHERE server_id = $1 AND file_key = $2",
                 &r)) != NOERROR)
            return status;
        if (PQntuples(r.get()) != 0)
            return Fail(ERR_DB_EXISTS);
    } else {
        if ((status =
                 Params()
                     .Text(server)
                     .Text(serverKey)
                     .Int(NowMicros())
                     .Exec(conn,
                           "INSERT INTO nnotes.servers(name, name_key, created) VALUES($1, $2, $3) "
                           "RETURNING server_id",
                           &r)) != NOERROR)
            return status;
        serverId = GetInt8(r.get(), 0, 0);
    }
    int64_t now = NowMicros();
    if ((status = Params().Int(serverId).Text(file).Text(fileKey).Int(now).Exec(
             conn,
             "INSERT INTO nnotes.databases(server_id, file_name, file_key, created, "
             "data_modified, nondata_modified, next_note_id, last_stamp) "
             "VALUES($1, $2, $3, $4, $4, $4, 1, $4) RETURNING db_id",
             &r)) != NOERROR)
        return status;
    *dbId = GetInt8(r.get(), 0, 0);
    return NOERROR;
}

} // namespace

std::string ChangeChannel(int64_t dbId)
{
    return "nnotes_change_" + std::to_string(dbId);
}

bool SplitWhere(const std::string &where, std::string *uri, int64_t *dbId)
{
    size_t tag = where.rfind(kWhereTag);
    if (tag == std::string::npos)
        return false;
    const char *digits = where.c_str() + tag + sizeof kWhereTag - 1;
    char *end = nullptr;
    long long id = strtoll(digits, &end, 10);
    if (end == digits || *end != '\0' || id <= 0)
        return false;
    uri->assign(where, 0, tag);
    *dbId = id;
    return true;
}

namespace
{

/* The row of the database: its db_id and its two times. */
struct Found {
    int64_t dbId = 0, dataModified = 0, nonDataModified = 0;
};

/* Finds the database, and checks the schema's version, in one statement. */
Status Find(const std::string &location, std::string_view server, std::string_view file,
            Found *found)
{
    if (!ValidNames(server, file))
        return ERR_BAD_ARGUMENT;
    Connection conn;
    Status status = Connect(location, &conn);
    if (status != NOERROR)
        return status;
    Result r;
    status = Params()
                 .Text(NameKey(server))
                 .Text(NameKey(file))
                 .Exec(conn.get(),
                       "SELECT v.product, v.version, s.server_id, d.db_id, d.data_modified, "
                       "d.nondata_modified FROM nnotes.version v "
                       "LEFT JOIN nnotes.servers s ON s.name_key = $1 "
                       "LEFT JOIN nnotes.databases d ON d.server_id = s.server_id AND "
                       "d.file_key = $2",
                       &r);
    if (status != NOERROR) {
        // The failed statement ended nothing: the connection is idle again.
        return WithoutVersionTable(conn.get(), status);
    }
    if ((status = CheckVersion(r.get())) != NOERROR)
        return status;
    if (PQgetisnull(r.get(), 0, 2))
        return Fail(ERR_UNKNOWN_SERVER);
    if (PQgetisnull(r.get(), 0, 3))
        return Fail(ERR_NO_SUCH_DATABASE);
    found->dbId = GetInt8(r.get(), 0, 3);
    found->dataModified = GetInt8(r.get(), 0, 4);
    found->nonDataModified = GetInt8(r.get(), 0, 5);
    return NOERROR;
}

} // namespace

Status Locate(const std::string &location, std::string_view server, std::string_view file,
              std::string *where)
{
    Found found;
    Status status = Find(location, server, file, &found);
    if (status == NOERROR)
        *where = location + kWhereTag + std::to_string(found.dbId);
    return status;
}

Status LocateOpen(const std::string &location, std::string_view server, std::string_view file,
                  std::unique_ptr<Store> *store)
{
    Found found;
    Status status = Find(location, server, file, &found);
    if (status == NOERROR)
        *store = OpenFound(location, found.dbId, found.dataModified, found.nonDataModified);
    return status;
}

/* What a schema made by an earlier build lacks: the index on the notes'
 * stamps (without it an incremental search reads every note row of its
 * database) and the trigger that notifies a commit (without it a watcher
 * wakes only at its interval).  Made here under the creations' lock, so
 * that two upgrades at once do not both make them; *upgraded says whether
 * either was missing. */
Status Upgrade(const std::string &location, std::string_view server, std::string_view file,
               bool *upgraded)
{
    *upgraded = false;
    std::string where;
    Status status = Locate(location, server, file, &where);
    if (status != NOERROR)
        return status;
    Connection conn;
    if ((status = Connect(location, &conn)) != NOERROR)
        return status;
    if ((status = Exec(conn.get(), "BEGIN")) != NOERROR)
        return status;
    Result r;
    status = Exec(conn.get(), kCreateLock);
    if (status == NOERROR)
        status =
            Params().Exec(conn.get(), "SELECT to_regclass('nnotes.notes_modified') IS NULL", &r);
    bool missing = status == NOERROR && GetBool(r.get(), 0, 0);
    if (missing)
        status = Exec(conn.get(), "CREATE INDEX notes_modified ON nnotes.notes(db_id, modified)");
    bool noTrigger = false;
    if (status == NOERROR &&
        (status = Params().Exec(conn.get(), kChangeTriggerMissing, &r)) == NOERROR)
        noTrigger = GetBool(r.get(), 0, 0);
    if (noTrigger)
        status = Exec(conn.get(), kChangeTrigger);
    if (status == NOERROR)
        status = Exec(conn.get(), "COMMIT");
    if (status != NOERROR) {
        Exec(conn.get(), "ROLLBACK");
        return status;
    }
    *upgraded = missing || noTrigger;
    return NOERROR;
}

Status Create(const std::string &location, std::string_view server, std::string_view file,
              const FillStore *fill)
{
    if (!ValidNames(server, file))
        return ERR_BAD_ARGUMENT;
    Connection conn;
    Status status = Connect(location, &conn);
    if (status != NOERROR)
        return status;
    if ((status = Exec(conn.get(), "BEGIN")) != NOERROR)
        return status;
    int64_t dbId = 0;
    status = CreateIn(conn.get(), server, file, &dbId);
    if (status == NOERROR && fill != nullptr) {
        // The fill's batch runs in the creation's transaction, and its end
        // commits both or neither: no one sees the database before it is
        // full.  The lock of the creation is held till then.
        std::unique_ptr<Store> store = OpenInTransaction(location, dbId, std::move(conn));
        status = (*fill)(*store);
        Status ended = store->EndBatch(status == NOERROR);
        return status != NOERROR ? status : ended;
    }
    if (status == NOERROR)
        status = Exec(conn.get(), "COMMIT");
    if (status != NOERROR)
        Exec(conn.get(), "ROLLBACK");
    // A server that lets us read but not create: the data location cannot
    // be used for a creation.
    if ((status & ERR_MASK) == ERR_DB_UNREADABLE)
        return Fail(ERR_DATA_DIRECTORY);
    return status;
}

} // namespace nn::pg
