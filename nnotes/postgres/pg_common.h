/*
 * pg_common.h - what the files of the PostgreSQL backend share: connections
 * and their pool, the status of a failed call, parameters and results, the
 * catalogue and the store.
 *
 * A data location postgresql://... (or postgres://...) is a libpq connection
 * URI; libpq's own environment (PGHOST, PGSERVICE, PGPASSFILE, ...) fills in
 * what it leaves out.  Every table lives in the schema "nnotes" of that
 * database:
 *
 *   version(product, version)            one row: 'nnotes directory', 1
 *   servers(server_id, name, name_key, created)
 *   databases(db_id, server_id, file_name, file_key, created,
 *             data_modified, nondata_modified, next_note_id, last_stamp)
 *   notes(db_id, note_id, class, sequence, modified, deleted, summary)
 *                                        indexed on (db_id, modified) too
 *   items(db_id, note_id, seq, summary, type, name, value)
 *   notify_change()                      the trigger function of databases:
 *                                        NOTIFY ChangeChannel(db_id) when
 *                                        last_stamp moves
 *
 * name_key and file_key are the names folded to lower case in ASCII only, so
 * names match as they do on every backend.  The databases row of a directory
 * database is its counter: every writer updates it first, so its row lock
 * orders the writers, and its last_stamp gives each stored note a time that
 * grows in commit order.
 *
 * Nothing here is seen outside the PostgreSQL backend; the rest of the
 * library reaches it only through its record (pg_backend.cpp, backend.h) and
 * store.h.
 */
#ifndef NNOTES_PG_COMMON_H
#define NNOTES_PG_COMMON_H

#include <libpq-fe.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/store.h"

namespace nn::pg
{

constexpr int kSchemaVersion = 1;
constexpr const char *kProduct = "nnotes directory";
constexpr int64_t kNoteIdLimit = int64_t(1) << 31;

/* Seconds a connection attempt may take unless the URI or PGCONNECT_TIMEOUT
 * says otherwise. */
constexpr const char *kConnectTimeout = "5";

/* An error number with the flag that says the store reported it. */
Status Fail(Status number);

/* The status of a connection that could not be made, told from libpq's
 * state and the SQLSTATE the server sent (which Connect has libpq put in
 * the message by PQERRORS_SQLSTATE), never from words of a message. */
Status FromConnectFailure(PGconn *conn);

/* The status of a failed command on `conn` (`result` may be null). */
Status FromResult(PGconn *conn, const PGresult *result);

/* The SQLSTATE of a failed result, or "". */
std::string_view SqlState(const PGresult *result);

/* A connection of the pool, handed back when it goes out of scope: kept for
 * the next user when it is healthy and outside any transaction, else closed. */
class Connection
{
  public:
    Connection() = default;
    ~Connection();
    Connection(Connection &&other) noexcept;
    Connection &operator=(Connection &&other) noexcept;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    PGconn *get() const
    {
        return conn_;
    }
    explicit operator bool() const
    {
        return conn_ != nullptr;
    }
    /* Closes the connection instead of handing it back. */
    void Discard();

  private:
    friend Status Connect(const std::string &uri, Connection *out);
    std::string uri_;
    PGconn *conn_ = nullptr;
};

/* An idle connection to `uri` from the pool, or a new one with our session
 * settings (synchronous commit, the lock timeout, UTF-8). */
Status Connect(const std::string &uri, Connection *out);

/* A result, cleared when it goes out of scope. */
class Result
{
  public:
    Result() = default;
    explicit Result(PGresult *r) : r_(r) {}
    ~Result()
    {
        PQclear(r_);
    }
    Result(const Result &) = delete;
    Result &operator=(const Result &) = delete;
    Result &operator=(PGresult *r)
    {
        PQclear(r_);
        r_ = r;
        return *this;
    }
    PGresult *get() const
    {
        return r_;
    }

  private:
    PGresult *r_ = nullptr;
};

/* Parameters of one command: numbers and names as text, values as bytea. */
class Params
{
  public:
    Params &Int(int64_t value);
    Params &Bool(bool value);
    Params &Text(std::string_view text);
    Params &Bytes(const void *data, size_t length);

    /* Runs `sql` with the parameters; results come in binary.  The status
     * of a failure, or NOERROR with the result in *result. */
    Status Exec(PGconn *conn, const char *sql, Result *result) const;
    /* Sends `sql` with the parameters without waiting for its result (as
     * one command of a pipeline); false when it could not be sent. */
    bool Send(PGconn *conn, const char *sql) const;

  private:
    /* The values and their lengths, as libpq takes them; they view values_. */
    void Bind(std::vector<const char *> *values, std::vector<int> *lengths) const;

    std::vector<std::string> values_;
    std::vector<int> formats_;
    std::vector<Oid> types_;
};

/* Runs commands without parameters or results (BEGIN, COMMIT, SET...). */
Status Exec(PGconn *conn, const char *sql);

/* PQgetResult, PQexec and PQgetCopyData as the store calls them, with every
 * wait for the server bounded: a server that sends nothing for
 * ServerTimeoutMillis while a result is awaited (a machine that hangs, a
 * network that drops everything) has its connection cut, so the call gets
 * a lost connection (status 52) instead of waiting for ever.  The caller
 * owns what they return, as with libpq's own. */
PGresult *GetResult(PGconn *conn);
PGresult *ExecQuery(PGconn *conn, const char *sql);
int GetCopyData(PGconn *conn, char **buffer);

/* Binary result fields. */
int64_t GetInt8(const PGresult *r, int row, int column);
int32_t GetInt4(const PGresult *r, int row, int column);
bool GetBool(const PGresult *r, int row, int column);

/* Big-endian numbers as COPY's binary format and binary results have them. */
inline int64_t Be64(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | p[i];
    return static_cast<int64_t>(v);
}
inline int32_t Be32(const unsigned char *p)
{
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 24 |
                                static_cast<uint32_t>(p[1]) << 16 |
                                static_cast<uint32_t>(p[2]) << 8 | p[3]);
}
inline int16_t Be16(const unsigned char *p)
{
    return static_cast<int16_t>(p[0] << 8 | p[1]);
}
void PutBe64(std::string *out, int64_t value);
void PutBe32(std::string *out, int32_t value);
void PutBe16(std::string *out, int16_t value);

/* True when the bytes are valid UTF-8 without NUL: what a text column of
 * the server takes. */
bool ValidText(std::string_view text);

/* Names folded as the catalogue's keys are: ASCII letters to lower case. */
std::string NameKey(std::string_view name);

/* --- the catalogue (pg_catalogue.cpp) --- */

/* The channel that every commit changing the notes of database dbId
 * notifies (the trigger on its counter row, which the schema and Upgrade
 * make): "nnotes_change_" and its db_id, so that a listener of one
 * database is never woken by another, on this server or in this schema. */
std::string ChangeChannel(int64_t dbId);

/* Finds the database; *where names it for OpenAt ("URI db_id=N"). */
Status Locate(const std::string &location, std::string_view server, std::string_view file,
              std::string *where);

/* Finds the database and opens it, in the one statement that finds it. */
Status LocateOpen(const std::string &location, std::string_view server, std::string_view file,
                  std::unique_ptr<Store> *store);

/* Adds what a schema of an earlier build lacks (the stamp index). */
Status Upgrade(const std::string &location, std::string_view server, std::string_view file,
               bool *upgraded);

/* Creates the schema when the database has none of ours, the server when
 * it is new, and the directory database; with `fill`, fills it in the
 * creation's transaction (CreateStore). */
Status Create(const std::string &location, std::string_view server, std::string_view file,
              const FillStore *fill);

/* The catalogue's listings and dropping a database, for administrators
 * (stores.h; pg_admin.cpp). */
Status ListServers(const std::string &location, std::vector<std::string> *servers);
Status ListDatabases(const std::string &location, std::string_view server,
                     std::vector<std::string> *files);
Status Drop(const std::string &location, std::string_view server, std::string_view file);

/* Splits what Locate gave back. */
bool SplitWhere(const std::string &where, std::string *uri, int64_t *dbId);

/* --- the store (pg_store.cpp) --- */

Status OpenAt(const std::string &where, std::unique_ptr<Store> *store);

/* The database dbId of `uri` open, with the times the lookup that found it
 * read, which answer the store's first Times when nothing else is asked of
 * it before. */
std::unique_ptr<Store> OpenFound(const std::string &uri, int64_t dbId, int64_t dataModified,
                                 int64_t nonDataModified);

/* The database dbId of `uri` open with a batch that runs in the
 * transaction `conn` has begun, so that the batch's end ends that
 * transaction too. */
std::unique_ptr<Store> OpenInTransaction(const std::string &uri, int64_t dbId, Connection conn);

/* --- scans (pg_scan.cpp) --- */

/* Runs one scan of database dbId on `conn`, which is outside any
 * transaction: one REPEATABLE READ READ ONLY snapshot, streamed with COPY in
 * note-ID order.  On a failure the connection may be left in any state: the
 * caller discards it unless it is idle again. */
Status ScanOn(PGconn *conn, int64_t dbId, const ScanRequest &request, ScanSink &sink,
              int64_t *snapshotTime);

} // namespace nn::pg

#endif
