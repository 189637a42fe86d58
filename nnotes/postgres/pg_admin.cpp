/*
 * pg_admin.cpp - the administrator's catalogue calls on a PostgreSQL
 * location: the servers, the databases of a server, and dropping one
 * database with its notes and items, all or nothing.
 */
#include "postgres/pg_common.h"

namespace nn::pg
{

namespace
{

/* The text column `column` of every row, in row order. */
void Texts(const PGresult *r, int column, std::vector<std::string> *out)
{
    out->clear();
    for (int row = 0; row < PQntuples(r); row++)
        out->emplace_back(PQgetvalue(r, row, column),
                          static_cast<size_t>(PQgetlength(r, row, column)));
}

/* Runs `sql` with `params` once it has checked that the location holds our
 * tables: ERR_NO_DIRECTORY where no directory was ever created (no schema
 * of ours), ERR_NOT_DIRECTORY where the schema has no servers table. */
Status Query(PGconn *conn, const Params &params, const char *sql, Result *r)
{
    Result tables;
    Status status = Params().Exec(conn,
                                  "SELECT to_regnamespace('nnotes') IS NULL, "
                                  "to_regclass('nnotes.servers') IS NULL",
                                  &tables);
    if (status != NOERROR)
        return status;
    if (GetBool(tables.get(), 0, 0))
        return Fail(ERR_NO_DIRECTORY);
    if (GetBool(tables.get(), 0, 1))
        return Fail(ERR_NOT_DIRECTORY);
    return params.Exec(conn, sql, r);
}

} // namespace

Status ListServers(const std::string &location, std::vector<std::string> *servers)
{
    servers->clear();
    Connection conn;
    Status status = Connect(location, &conn);
    if (status != NOERROR)
        return status;
    Result r;
    status = Query(conn.get(), Params(), "SELECT name FROM nnotes.servers ORDER BY name_key", &r);
    if (status == NOERROR)
        Texts(r.get(), 0, servers);
    return status;
}

Status ListDatabases(const std::string &location, std::string_view server,
                     std::vector<std::string> *files)
{
    files->clear();
    if (!ValidText(server))
        return ERR_BAD_ARGUMENT;
    Connection conn;
    Status status = Connect(location, &conn);
    if (status != NOERROR)
        return status;
    Result r;
    // One row per database, and one with no file when the server has none.
    status = Query(conn.get(), Params().Text(NameKey(server)),
                   "SELECT d.file_name FROM nnotes.servers s LEFT JOIN nnotes.databases d "
                   "USING (server_id) WHERE s.name_key = $1 ORDER BY d.file_key",
                   &r);
    if (status != NOERROR)
        return status;
    if (PQntuples(r.get()) == 0)
        return Fail(ERR_UNKNOWN_SERVER);
    for (int row = 0; row < PQntuples(r.get()); row++)
        if (!PQgetisnull(r.get(), row, 0))
            files->emplace_back(PQgetvalue(r.get(), row, 0),
                                static_cast<size_t>(PQgetlength(r.get(), row, 0)));
    return NOERROR;
}

Status Drop(const std::string &location, std::string_view server, std::string_view file)
{
    std::string where, uri;
    int64_t dbId = 0;
    Status status = Locate(location, server, file, &where);
    if (status != NOERROR)
        return status;
    if (!SplitWhere(where, &uri, &dbId))
        return Fail(ERR_DATA_DIRECTORY);
    Connection conn;
    if ((status = Connect(location, &conn)) != NOERROR)
        return status;
    if ((status = Exec(conn.get(), "BEGIN")) != NOERROR)
        return status;
    // The database's row first: it is what every writer locks, so a writer
    // still at work is waited for, and none starts on what is going.
    const char *const steps[] = {
        "DELETE FROM nnotes.databases WHERE db_id = $1 RETURNING server_id",
        "DELETE FROM nnotes.items WHERE db_id = $1",
        "DELETE FROM nnotes.notes WHERE db_id = $1",
    };
    int64_t serverId = 0;
    for (const char *sql : steps) {
        Result r;
        if ((status = Params().Int(dbId).Exec(conn.get(), sql, &r)) != NOERROR)
            break;
        if (serverId == 0) {
            if (PQntuples(r.get()) != 1) {
                status = Fail(ERR_NO_SUCH_DATABASE); // dropped by someone else meanwhile
                break;
            }
            serverId = GetInt8(r.get(), 0, 0);
        }
    }
    if (status == NOERROR) {
        // The server goes with its last database.
        Result r;
        status = Params().Int(serverId).Exec(
            conn.get(),
            "DELETE FROM nnotes.servers s WHERE server_id = $1 AND NOT EXISTS "
            "(SELECT 1 FROM nnotes.databases d WHERE d.server_id = s.server_id)",
            &r);
    }
    if (status == NOERROR)
        status = Exec(conn.get(), "COMMIT");
    if (status != NOERROR)
        Exec(conn.get(), "ROLLBACK");
    return status;
}

} // namespace nn::pg
