/*
 * pg_connection.cpp - connections to the PostgreSQL server, the pool
 * that lets one process reuse them, and the status of every failure.
 *
 * A call takes an idle connection from the pool (or makes one) and hands it
 * back when it is done, so a tool that opens a database, searches it and
 * updates a note makes one connection in all; a search's callback that calls
 * back into the store while the search holds its connection gets another.
 *
 * In this file: the pool of idle connections; connecting with a
 * deadline, to several hosts at once (FinishConnect, ConnectHosts) and
 * again while none accepts (NNOTES_SERVER_WAIT); bounded waits for results
 * (GetResult, ExecQuery, GetCopyData); statuses from
 * a failed connection or result (FromConnectFailure, FromResult);
 * Connection; Connect; statements with parameters (Params, Exec); reading
 * and writing binary values; text checks and name keys.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "core/host.h"
#include "postgres/pg_common.h"
#include "postgres/pg_environment.h"
#include "postgres/pg_socket.h"

namespace nn::pg
{

namespace
{

constexpr size_t kIdlePerLocation = 4;

struct Pool {
    std::mutex mutex;
    std::map<std::string, std::vector<PGconn *>> idle;
};

/* Never destroyed: a store closed while the process exits still finds it. */
Pool &ThePool()
{
    static Pool *pool = new Pool;
    return *pool;
}

/* Says goodbye to the server on the idle connections when the process ends,
 * so that its log shows a clean end rather than a lost client. */
struct CloseIdleAtExit {
    ~CloseIdleAtExit()
    {
        Pool &pool = ThePool();
        std::lock_guard<std::mutex> lock(pool.mutex);
        for (auto &[uri, idle] : pool.idle) {
            for (PGconn *conn : idle)
                PQfinish(conn);
            idle.clear();
        }
    }
} closeIdleAtExit;

/* Drops what the server says outside a result (warnings of triggers, the
 * warning a backend sends as the server stops): the tools report failures
 * in lines of their own, and libpq's default would print these on standard
 * error as they come. */
void DropNotice(void *, const char *) {}

/* A character of a SQLSTATE: a digit or an upper-case ASCII letter. */
bool IsSqlStateChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
}

/* The SQLSTATE of the last error the server sent while the connection was
 * being made, or "".  libpq keeps no fields of such an error, only its
 * message; with PQERRORS_SQLSTATE the server's part of the message is
 * "SEVERITY:  CODE" on a line of its own (the severity in the server's
 * language, the code in none), and libpq's own words around it (in the
 * client's language) never end in a code of that form. */
std::string_view ConnectSqlState(const char *message)
{
    std::string_view text = message != nullptr ? message : "";
    std::string_view found;
    for (size_t at = text.find(":  "); at != std::string_view::npos;
         at = text.find(":  ", at + 1)) {
        size_t code = at + 3;
        size_t end = code;
        while (end < text.size() && IsSqlStateChar(text[end]))
            end++;
        if (end - code == 5 && (end == text.size() || text[end] == '\n'))
            found = text.substr(code, 5);
    }
    return found;
}

/* Milliseconds left until `deadline` (MonotonicMicros), at least 0. */
int MillisLeft(int64_t deadline)
{
    int64_t ms = (deadline - MonotonicMicros() + 999) / 1000;
    return ms < 0 ? 0 : ms > 1000000000 ? 1000000000 : static_cast<int>(ms);
}

/* The connect_timeout that `conn` took (from the URI, PGCONNECT_TIMEOUT or
 * ours), in seconds; 0 waits for ever.  As libpq does, 1 counts as 2. */
int ConnectTimeoutSeconds(PGconn *conn)
{
    int seconds = 0;
    PQconninfoOption *options = PQconninfo(conn);
    for (PQconninfoOption *o = options; o != nullptr && o->keyword != nullptr; o++)
        if (strcmp(o->keyword, "connect_timeout") == 0 && o->val != nullptr)
            seconds = atoi(o->val);
    PQconninfoFree(options);
    return seconds <= 0 ? 0 : seconds < 2 ? 2 : seconds;
}

/* Whether `conn` was asked for TLS it must have: sslmode require,
 * verify-ca or verify-full. */
bool RequiresTls(PGconn *conn)
{
    bool required = false;
    PQconninfoOption *options = PQconninfo(conn);
    for (PQconninfoOption *o = options; o != nullptr && o->keyword != nullptr; o++)
        if (strcmp(o->keyword, "sslmode") == 0 && o->val != nullptr)
            required = strcmp(o->val, "require") == 0 || strncmp(o->val, "verify-", 7) == 0;
    PQconninfoFree(options);
    return required;
}

/* Drives a connection started with PQconnectStartParams to its end: true
 * when it is made, false when it failed or took longer than its connect
 * timeout (*timedOut then).  The timeout covers the whole attempt, all the
 * hosts of a URI that names several together. */
bool FinishConnect(PGconn *conn, bool *timedOut)
{
    *timedOut = false;
    int seconds = ConnectTimeoutSeconds(conn);
    int64_t deadline = MonotonicMicros() + int64_t(seconds) * 1000000;
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (PQstatus(conn) != CONNECTION_BAD) {
        if (state == PGRES_POLLING_OK)
            return true;
        if (state == PGRES_POLLING_FAILED)
            return false;
        int ready = WaitSocket(PQsocket(conn), state != PGRES_POLLING_READING,
                               seconds > 0 ? MillisLeft(deadline) : -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            *timedOut = true;
            return false;
        }
        state = PQconnectPoll(conn);
    }
    return false;
}

/* The comma-separated entries of a host, hostaddr or port list. */
std::vector<std::string> SplitList(const char *list)
{
    std::vector<std::string> entries;
    if (list == nullptr || list[0] == '\0')
        return entries;
    std::string_view rest = list;
    for (;;) {
        size_t comma = rest.find(',');
        entries.emplace_back(rest.substr(0, comma));
        if (comma == std::string_view::npos)
            return entries;
        rest.remove_prefix(comma + 1);
    }
}

/* The host, hostaddr and port lists of a started connection, as libpq read
 * them from the location and its environment: the hosts it would try in
 * turn. */
struct HostLists {
    std::vector<std::string> host, hostaddr, port;
    size_t Count() const
    {
        return host.size() > hostaddr.size() ? host.size() : hostaddr.size();
    }
};

HostLists HostListsOf(PGconn *conn, std::string *target)
{
    HostLists lists;
    PQconninfoOption *options = PQconninfo(conn);
    for (PQconninfoOption *o = options; o != nullptr && o->keyword != nullptr; o++) {
        if (strcmp(o->keyword, "host") == 0)
            lists.host = SplitList(o->val);
        else if (strcmp(o->keyword, "hostaddr") == 0)
            lists.hostaddr = SplitList(o->val);
        else if (strcmp(o->keyword, "port") == 0)
            lists.port = SplitList(o->val);
        else if (strcmp(o->keyword, "target_session_attrs") == 0 && o->val != nullptr)
            *target = o->val;
    }
    PQconninfoFree(options);
    return lists;
}

/* How long after one host's attempt started the next host's starts too,
 * when the first has neither answered nor failed: a host that hangs (its
 * port still takes the connection, nothing answers) costs each connection
 * this much instead of its whole connect timeout. */
constexpr int64_t kStaggerMicros = 250000;

/* One host's attempt while a location of several hosts is connected. */
struct Attempt {
    PGconn *conn = nullptr;
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    int64_t deadline = 0; // MonotonicMicros; 0: no connect timeout
    bool done = false;    // failed, timed out or handed on
};

/* Starts a connection with `keys` and `values` (null-terminated), its
 * notices dropped and its errors with their SQLSTATE; null without memory. */
PGconn *StartConnection(const char *const *keys, const char *const *values)
{
    PGconn *conn = PQconnectStartParams(keys, values, 1);
    if (conn == nullptr)
        return nullptr;
    PQsetNoticeProcessor(conn, DropNotice, nullptr);
    PQsetErrorVerbosity(conn, PQERRORS_SQLSTATE);
    return conn;
}

/* Connects a location of several hosts: one attempt per host, each started
 * once the one before has failed or kStaggerMicros after it started, each
 * with its own connect timeout.  The first session that suits wins (for
 * prefer-standby, a primary only once no standby is left to answer); the
 * others are closed.  `fixed` keys and values come first, then this host's
 * host, hostaddr and port.  The status of the failure: a refused login or
 * a missing database where a host said so, else unreachable. */
Status ConnectHosts(const char **keys, const char **values, int fixed, const HostLists &lists,
                    const std::string &target, int seconds, PGconn **out)
{
    size_t count = lists.Count();
    std::vector<Attempt> attempts(count);
    std::vector<std::string> hold(3);
    PGconn *spare = nullptr; // a primary, while a standby is preferred
    Status failure = NOERROR;
    bool preferStandby = target == "prefer-standby";
    size_t started = 0;
    int64_t nextStart = MonotonicMicros();
    for (;;) {
        int64_t now = MonotonicMicros();
        bool anyLive = false;
        for (size_t i = 0; i < started; i++)
            anyLive = anyLive || !attempts[i].done;
        if (started < count && (now >= nextStart || !anyLive)) {
            int n = fixed;
            const std::vector<std::string> *lists3[3] = {&lists.host, &lists.hostaddr, &lists.port};
            const char *names[3] = {"host", "hostaddr", "port"};
            for (int k = 0; k < 3; k++) {
                const std::vector<std::string> &list = *lists3[k];
                if (list.empty())
                    continue;
                hold[k] = list.size() == 1 ? list[0] : list[started];
                keys[n] = names[k];
                values[n++] = hold[k].c_str();
            }
            keys[n] = nullptr;
            values[n] = nullptr;
            Attempt &a = attempts[started++];
            a.conn = StartConnection(keys, values);
            if (a.conn == nullptr) {
                a.done = true;
                failure = failure == NOERROR ? ERR_NO_MEMORY : failure;
            }
            a.deadline = seconds > 0 ? now + int64_t(seconds) * 1000000 : 0;
            nextStart = now + kStaggerMicros;
            anyLive = anyLive || !a.done;
        }
        if (!anyLive && started == count)
            break;
        // Each attempt whose socket is ready goes one step on; when none
        // was, a short wait on the first live one.
        bool moved = false;
        PGconn *won = nullptr;
        for (size_t i = 0; i < started && won == nullptr; i++) {
            Attempt &a = attempts[i];
            if (a.done)
                continue;
            bool timedOut = a.deadline != 0 && now >= a.deadline;
            if (!timedOut && PQstatus(a.conn) != CONNECTION_BAD &&
                a.state != PGRES_POLLING_FAILED && a.state != PGRES_POLLING_OK) {
                int ready = WaitSocket(PQsocket(a.conn), a.state != PGRES_POLLING_READING, 0);
                if (ready <= 0)
                    continue;
                a.state = PQconnectPoll(a.conn);
                moved = true;
            }
            if (!timedOut && a.state == PGRES_POLLING_OK) {
                a.done = true;
                const char *standby = PQparameterStatus(a.conn, "in_hot_standby");
                if (preferStandby && !(standby != nullptr && strcmp(standby, "on") == 0)) {
                    if (spare == nullptr)
                        spare = a.conn;
                    else
                        PQfinish(a.conn);
                    a.conn = nullptr;
                } else {
                    won = a.conn;
                    a.conn = nullptr;
                }
            } else if (timedOut || PQstatus(a.conn) == CONNECTION_BAD ||
                       a.state == PGRES_POLLING_FAILED) {
                Status status =
                    timedOut ? static_cast<Status>(ERR_SERVER_UNREACHABLE | STS_SERVER | STS_RETRY)
                             : FromConnectFailure(a.conn);
                if ((status & ERR_MASK) != ERR_SERVER_UNREACHABLE && failure == NOERROR)
                    failure = status;
                a.done = true;
                moved = true;
            }
        }
        if (won != nullptr) {
            for (Attempt &a : attempts)
                PQfinish(a.conn);
            PQfinish(spare);
            *out = won;
            return NOERROR;
        }
        if (!moved) {
            for (size_t i = 0; i < started; i++)
                if (!attempts[i].done) {
                    Attempt &a = attempts[i];
                    WaitSocket(PQsocket(a.conn), a.state != PGRES_POLLING_READING, 5);
                    break;
                }
        }
    }
    for (Attempt &a : attempts)
        PQfinish(a.conn);
    if (spare != nullptr) {
        *out = spare;
        return NOERROR;
    }
    return failure != NOERROR
               ? failure
               : static_cast<Status>(ERR_SERVER_UNREACHABLE | STS_SERVER | STS_RETRY);
}

/* One try at connecting with `keys` and `values` (the first `fixed` of
 * them, room for three more and the end): a location of one host as libpq
 * connects it, within its connect timeout; one of several hosts through
 * ConnectHosts. */
Status ConnectOnce(const char **keys, const char **values, int fixed, PGconn **out)
{
    keys[fixed] = nullptr;
    values[fixed] = nullptr;
    PGconn *conn = StartConnection(keys, values);
    if (conn == nullptr)
        return ERR_NO_MEMORY;
    std::string target;
    HostLists lists = HostListsOf(conn, &target);
    // Lists that do not pair up (three hosts, two ports) are libpq's to
    // refuse, as it does for one attempt.
    size_t count = lists.Count();
    bool paired = (lists.port.size() <= 1 || lists.port.size() == count) &&
                  (lists.host.empty() || lists.hostaddr.empty() ||
                   lists.host.size() == lists.hostaddr.size());
    if (count > 1 && paired) {
        int seconds = ConnectTimeoutSeconds(conn);
        PQfinish(conn);
        return ConnectHosts(keys, values, fixed, lists, target, seconds, out);
    }
    bool timedOut = false;
    if (FinishConnect(conn, &timedOut)) {
        *out = conn;
        return NOERROR;
    }
    Status status = timedOut ? static_cast<Status>(ERR_SERVER_UNREACHABLE | STS_SERVER | STS_RETRY)
                             : FromConnectFailure(conn);
    PQfinish(conn);
    return status;
}

} // namespace

Status Fail(Status number)
{
    return static_cast<Status>(number | STS_SERVER);
}

Status FromConnectFailure(PGconn *conn)
{
    if (conn == nullptr)
        return ERR_NO_MEMORY;
    // The server asked for a password that no one gave.
    if (PQconnectionNeedsPassword(conn))
        return Fail(ERR_SERVER_LOGIN);
    // A location that asks for TLS (sslmode from the URI or PGSSLMODE) of a
    // libpq built without it, which refuses it before it connects: never a
    // connection in the clear, and not a server to try again.
    if (PQsslAttribute(nullptr, "library") == nullptr && RequiresTls(conn))
        return Fail(ERR_SERVER_NO_TLS);
    std::string_view state = ConnectSqlState(PQerrorMessage(conn));
    // Class 28: a wrong password, an unknown role or one that may not log
    // in, no pg_hba.conf entry; 42501: no CONNECT right on the database.
    if (state.rfind("28", 0) == 0 || state == "42501")
        return Fail(ERR_SERVER_LOGIN);
    if (state == "3D000")
        return Fail(ERR_NO_SERVER_DATABASE);
    // A connection pooler that refuses a parameter of the session's start
    // (PgBouncer and the session settings in "options", unless its
    // ignore_startup_parameters names them): refused, not unreachable.
    if (state == "08P01")
        return Fail(ERR_SERVER_LOGIN);
    // 57P03: starting up, shutting down, in recovery; 53300: too many
    // connections; no code at all: nothing answered.
    return static_cast<Status>(ERR_SERVER_UNREACHABLE | STS_SERVER | STS_RETRY);
}

std::string_view SqlState(const PGresult *result)
{
    const char *state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    return state != nullptr ? std::string_view(state) : std::string_view();
}

Status FromResult(PGconn *conn, const PGresult *result)
{
    std::string_view state = SqlState(result);
    if (PQstatus(conn) == CONNECTION_BAD || state.rfind("08", 0) == 0 || state == "57P01" ||
        state == "57P02" || state == "57P03")
        return static_cast<Status>(ERR_CONNECTION_LOST | STS_SERVER | STS_RETRY);
    if (state.empty())
        return result == nullptr ? ERR_NO_MEMORY : Fail(ERR_IO);
    if (state == "25006")
        return Fail(ERR_SERVER_READ_ONLY);
    if (state == "40001" || state == "40P01" || state == "55P03")
        return static_cast<Status>(ERR_DB_BUSY | STS_SERVER | STS_RETRY);
    if (state == "57014") // statement_timeout, or pg_cancel_backend
        return static_cast<Status>(ERR_SERVER_CANCELLED | STS_SERVER | STS_RETRY);
    if (state == "53100")
        return Fail(ERR_DISK_FULL);
    if (state == "53200")
        return ERR_NO_MEMORY;
    if (state == "42501")
        return Fail(ERR_DB_UNREADABLE);
    if (state == "42P01" || state == "42703" || state == "42883" || state == "3F000")
        return Fail(ERR_NOT_DIRECTORY); // not our tables, or not all of them
    if (state == "22021" || state == "22P05")
        return ERR_BAD_ARGUMENT; // a name the server's encoding cannot hold
    if (state.rfind("XX", 0) == 0 || state.rfind("23", 0) == 0 || state.rfind("22", 0) == 0)
        return Fail(ERR_DB_DAMAGED);
    return Fail(ERR_IO);
}

Connection::~Connection()
{
    if (conn_ == nullptr)
        return;
    if (PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE) {
        Pool &pool = ThePool();
        std::lock_guard<std::mutex> lock(pool.mutex);
        std::vector<PGconn *> &idle = pool.idle[uri_];
        if (idle.size() < kIdlePerLocation) {
            idle.push_back(conn_);
            return;
        }
    }
    PQfinish(conn_);
}

Connection::Connection(Connection &&other) noexcept
    : uri_(std::move(other.uri_)), conn_(other.conn_)
{
    other.conn_ = nullptr;
}

Connection &Connection::operator=(Connection &&other) noexcept
{
    if (this != &other) {
        Connection old(std::move(*this));
        uri_ = std::move(other.uri_);
        conn_ = other.conn_;
        other.conn_ = nullptr;
    }
    return *this;
}

void Connection::Discard()
{
    PQfinish(conn_);
    conn_ = nullptr;
}

namespace
{

/* Whether the location or libpq's environment gives the server settings of
 * its own at the start of the session: its own `options` (also from a
 * service file), or PGDATESTYLE, which libpq sends as a setting of its
 * own and which would win over ours. */
bool LocationSetsOptions(const PQconninfoOption *parsed)
{
    for (const PQconninfoOption *o = parsed; o->keyword != nullptr; o++)
        if ((strcmp(o->keyword, "options") == 0 || strcmp(o->keyword, "service") == 0) &&
            o->val != nullptr && o->val[0] != '\0')
            return true;
    for (const char *name : {"PGOPTIONS", "PGSERVICE", "PGDATESTYLE"}) {
        const char *value = getenv(name);
        if (value != nullptr && value[0] != '\0')
            return true;
    }
    return false;
}

} // namespace

Status Connect(const std::string &uri, Connection *out)
{
    out->Discard();
    out->uri_ = uri;
    {
        Pool &pool = ThePool();
        std::lock_guard<std::mutex> lock(pool.mutex);
        std::vector<PGconn *> &idle = pool.idle[uri];
        while (!idle.empty()) {
            PGconn *conn = idle.back();
            idle.pop_back();
            // A server that went away meanwhile has closed the socket (or
            // said why first): such a connection is not handed out.
            if (PQstatus(conn) == CONNECTION_OK && WaitSocket(PQsocket(conn), false, 0) == 0) {
                out->conn_ = conn;
                return NOERROR;
            }
            PQfinish(conn);
        }
    }
    // Our connect timeout comes first, so that the URI's own and libpq's
    // environment (PGCONNECT_TIMEOUT) win over it.
    const char *keys[20] = {};
    const char *values[20] = {};
    int n = 0;
    // A server that vanishes from the network mid-call is noticed within
    // about a minute instead of never; one that stops acknowledging what
    // was sent, within the server timeout (where the system has
    // TCP_USER_TIMEOUT).
    char userTimeout[16];
    snprintf(userTimeout, sizeof userTimeout, "%d", ServerTimeoutMillis());
    keys[n] = "tcp_user_timeout";
    values[n++] = userTimeout;
    keys[n] = "keepalives_idle";
    values[n++] = "30";
    keys[n] = "keepalives_interval";
    values[n++] = "10";
    keys[n] = "keepalives_count";
    values[n++] = "3";
    const char *envTimeout = getenv("PGCONNECT_TIMEOUT");
    if (envTimeout == nullptr || envTimeout[0] == '\0') {
        keys[n] = "connect_timeout";
        values[n++] = kConnectTimeout;
    }
    keys[n] = "fallback_application_name";
    values[n++] = "nnotes";
    // The password and the password file, where libpq would read them in
    // the caller's code page: ahead of the URI, so that its own win.
    std::vector<EnvironmentParameter> fromEnvironment = ParametersFromEnvironment();
    for (const EnvironmentParameter &parameter : fromEnvironment) {
        keys[n] = parameter.key;
        values[n++] = parameter.value.c_str();
    }
    keys[n] = "dbname";
    values[n++] = uri.c_str();
    // A URI that libpq cannot read is a bad location, told apart before
    // anything is tried, whatever language libpq would say it in.
    char *parseError = nullptr;
    PQconninfoOption *parsed = PQconninfoParse(uri.c_str(), &parseError);
    if (parsed == nullptr) {
        Status status = parseError != nullptr ? Fail(ERR_BAD_LOCATION) : ERR_NO_MEMORY;
        PQfreemem(parseError);
        return status;
    }
    bool ownOptions = LocationSetsOptions(parsed);
    PQconninfoFree(parsed);
    // The session's settings.  The search path holds only the system's own
    // schema (and the session's temporary one, last), so that no schema the
    // database or the role puts on it can capture a function or operator
    // our statements name; every table of ours is named with its schema.
    // Sent with the connection's start where the location gives no server
    // options of its own, as settings from the client, which win over the
    // database's and the role's: a statement of their own would cost a
    // round trip.  Otherwise that statement comes once the session runs, so
    // that ours still win over the location's.
    char settings[256];
    if (!ownOptions) {
        snprintf(settings, sizeof settings,
                 "-c search_path=pg_catalog,pg_temp -c synchronous_commit=on -c lock_timeout=%d "
                 "-c DateStyle=ISO",
                 BusyTimeoutMillis());
        keys[n] = "options";
        values[n++] = settings;
    } else {
        snprintf(settings, sizeof settings,
                 "SET search_path = pg_catalog, pg_temp; "
                 "SET synchronous_commit = on; SET lock_timeout = %d; "
                 "SET client_encoding = 'UTF8'; SET DateStyle = 'ISO'",
                 BusyTimeoutMillis());
    }
    // Last, so that neither the location nor PGCLIENTENCODING changes it.
    keys[n] = "client_encoding";
    values[n++] = "UTF8";
    // Started without blocking, so that the notices are dropped from the
    // start and a refused connection says its SQLSTATE (FromConnectFailure).
    // While no server of the location accepts the session (no leader yet
    // after a failover), tried again every half second for as long as
    // NNOTES_SERVER_WAIT allows: nothing was sent, so nothing can be done
    // twice.
    int64_t waitUntil = MonotonicMicros() + int64_t(ServerWaitMillis()) * 1000;
    PGconn *conn = nullptr;
    for (;;) {
        Status status = ConnectOnce(keys, values, n, &conn);
        if (status == NOERROR)
            break;
        if (status != static_cast<Status>(ERR_SERVER_UNREACHABLE | STS_SERVER | STS_RETRY) ||
            MonotonicMicros() + 500000 > waitUntil)
            return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    PQsetErrorVerbosity(conn, PQERRORS_DEFAULT);
    if (ownOptions) {
        Status status = Exec(conn, settings);
        if (status != NOERROR) {
            PQfinish(conn);
            return status;
        }
    }
    out->conn_ = conn;
    return NOERROR;
}

namespace
{

/* Waits until `conn` has read what PQgetResult or PQgetCopyData needs
 * without blocking.  Each wait is bounded by ServerTimeoutMillis, counted
 * again whenever the server sends something: a server silent for that long
 * has the connection cut, which libpq then reports as lost. */
void AwaitServer(PGconn *conn, bool copy)
{
    int64_t bound = int64_t(ServerTimeoutMillis()) * 1000;
    int64_t deadline = MonotonicMicros() + bound;
    while (PQstatus(conn) != CONNECTION_BAD && PQsocket(conn) >= 0 && (copy || PQisBusy(conn))) {
        int ready = WaitSocket(PQsocket(conn), false, MillisLeft(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            CutSocket(PQsocket(conn));
        // A COPY's caller asks PQgetCopyData again after each read.
        if (PQconsumeInput(conn) == 0 || ready <= 0 || copy)
            return;
        deadline = MonotonicMicros() + bound;
    }
}

/* The last result of the command just sent, after all of them, as PQexec
 * gives it: the loop stops at a COPY's start or a connection that failed. */
PGresult *LastResult(PGconn *conn)
{
    PGresult *last = nullptr;
    while (PGresult *r = GetResult(conn)) {
        PQclear(last);
        last = r;
        ExecStatusType s = PQresultStatus(r);
        if (s == PGRES_COPY_IN || s == PGRES_COPY_OUT || s == PGRES_COPY_BOTH ||
            PQstatus(conn) == CONNECTION_BAD)
            break;
    }
    return last;
}

} // namespace

PGresult *GetResult(PGconn *conn)
{
    AwaitServer(conn, false);
    return PQgetResult(conn);
}

PGresult *ExecQuery(PGconn *conn, const char *sql)
{
    return PQsendQuery(conn, sql) == 1 ? LastResult(conn) : nullptr;
}

int GetCopyData(PGconn *conn, char **buffer)
{
    for (;;) {
        int n = PQgetCopyData(conn, buffer, 1);
        if (n != 0)
            return n;
        if (PQstatus(conn) == CONNECTION_BAD)
            return -2;
        AwaitServer(conn, true);
    }
}

Params &Params::Int(int64_t value)
{
    values_.push_back(std::to_string(value));
    formats_.push_back(0);
    types_.push_back(0);
    return *this;
}

Params &Params::Bool(bool value)
{
    values_.push_back(value ? "t" : "f");
    formats_.push_back(0);
    types_.push_back(0);
    return *this;
}

Params &Params::Text(std::string_view text)
{
    values_.emplace_back(text);
    formats_.push_back(0);
    types_.push_back(0);
    return *this;
}

Params &Params::Bytes(const void *data, size_t length)
{
    values_.emplace_back(static_cast<const char *>(data), length);
    formats_.push_back(1);
    types_.push_back(17); // bytea
    return *this;
}

void Params::Bind(std::vector<const char *> *values, std::vector<int> *lengths) const
{
    for (const std::string &value : values_) {
        values->push_back(value.data());
        lengths->push_back(static_cast<int>(value.size()));
    }
}

bool Params::Send(PGconn *conn, const char *sql) const
{
    std::vector<const char *> values;
    std::vector<int> lengths;
    Bind(&values, &lengths);
    return PQsendQueryParams(conn, sql, static_cast<int>(values.size()), types_.data(),
                             values.data(), lengths.data(), formats_.data(), 1) == 1;
}

Status Params::Exec(PGconn *conn, const char *sql, Result *result) const
{
    std::vector<const char *> values;
    std::vector<int> lengths;
    Bind(&values, &lengths);
    *result = PQsendQueryParams(conn, sql, static_cast<int>(values.size()), types_.data(),
                                values.data(), lengths.data(), formats_.data(), 1) == 1
                  ? LastResult(conn)
                  : nullptr;
    ExecStatusType s = PQresultStatus(result->get());
    if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK)
        return NOERROR;
    return FromResult(conn, result->get());
}

Status Exec(PGconn *conn, const char *sql)
{
    Result r(ExecQuery(conn, sql));
    ExecStatusType s = PQresultStatus(r.get());
    if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK)
        return NOERROR;
    return FromResult(conn, r.get());
}

int64_t GetInt8(const PGresult *r, int row, int column)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(PQgetvalue(r, row, column));
    return PQgetlength(r, row, column) == 8 ? Be64(p) : 0;
}

int32_t GetInt4(const PGresult *r, int row, int column)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(PQgetvalue(r, row, column));
    return PQgetlength(r, row, column) == 4 ? Be32(p) : 0;
}

bool GetBool(const PGresult *r, int row, int column)
{
    return PQgetlength(r, row, column) == 1 && PQgetvalue(r, row, column)[0] != 0;
}

void PutBe64(std::string *out, int64_t value)
{
    uint64_t v = static_cast<uint64_t>(value);
    for (int shift = 56; shift >= 0; shift -= 8)
        out->push_back(static_cast<char>((v >> shift) & 0xff));
}

void PutBe32(std::string *out, int32_t value)
{
    uint32_t v = static_cast<uint32_t>(value);
    for (int shift = 24; shift >= 0; shift -= 8)
        out->push_back(static_cast<char>((v >> shift) & 0xff));
}

void PutBe16(std::string *out, int16_t value)
{
    uint16_t v = static_cast<uint16_t>(value);
    out->push_back(static_cast<char>(v >> 8));
    out->push_back(static_cast<char>(v & 0xff));
}

bool ValidText(std::string_view text)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = p[i];
        if (c == 0)
            return false;
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t extra = c >= 0xf0 && c <= 0xf4 ? 3 : c >= 0xe0 ? 2 : c >= 0xc2 && c < 0xe0 ? 1 : 0;
        if (extra == 0 || c > 0xf4 || n - i <= extra)
            return false;
        uint32_t cp = c & (0x3f >> extra);
        for (size_t k = 1; k <= extra; k++) {
            if ((p[i + k] & 0xc0) != 0x80)
                return false;
            cp = cp << 6 | (p[i + k] & 0x3f);
        }
        // Overlong forms, surrogates and code points past U+10FFFF.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += extra + 1;
    }
    return true;
}

std::string NameKey(std::string_view name)
{
    std::string key(name);
    for (char &c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return key;
}

} // namespace nn::pg
