// What only a directory on a PostgreSQL server has: several machines writing
// at once, a hot standby serving the name cache, a server that goes away in
// the middle of a search or cannot be reached, logins, a schema that is not
// ours, failures told in another language, notices, a row cut short on the
// way, a hostile search path, the round trips of an import by key, and a
// watch for changes whose server stops.  The tools run as child processes
// (the watch's calls in this one); the servers that a test stops or
// replicates are its own, started with scripts/pg.sh.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "nnotes.h"
#include "nnotes_admin.h"
#include "runtool.h"
#include "silent_server.h"
#include "test_location.h"

namespace
{

const std::string kServer = "Alpha/Acme";

std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

int Lines(const std::string &text)
{
    int n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

ToolRun Dirctl(const std::string &location, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {DIRCTL_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv, {"NNOTES_DATA=" + location});
}

ToolRun Names(const std::string &location, const std::string &cache)
{
    return RunTool({NAMES_PROGRAM, kServer, cache}, {"NNOTES_DATA=" + location});
}

// A CSV of `count` persons, each with a long summary item, so that a search
// streams many more bytes than sockets buffer.
std::string PersonsCsv(int count, const std::string &prefix, size_t padding = 0)
{
    std::string csv = "Form,FirstName,LastName,Comment\n";
    std::string pad(padding, 'p');
    for (int i = 0; i < count; i++)
        csv += "Person," + prefix + std::to_string(i) + ",Lee," + pad + "\n";
    return csv;
}

// Creates names.nsf on the server (kServer) and imports the CSV.
void Load(const std::string &location, const std::string &dir, const std::string &csv,
          const std::string &server = kServer)
{
    ToolRun created = Dirctl(location, {"create", server, "names.nsf"});
    ASSERT_EQ(created.exitCode, 0) << created.err;
    WriteFile(dir + "/load.csv", csv);
    ToolRun imported = Dirctl(location, {"import", server, "names.nsf", dir + "/load.csv"});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;
}

// A server of the test's own, stopped and removed with the test.
class OwnServer
{
  public:
    explicit OwnServer(const std::string &folder) : dir_(folder)
    {
        ToolRun started = RunTool({"/bin/bash", Script(), "start", dir_});
        uri = Trimmed(started.out);
        error = started.err;
    }
    ~OwnServer()
    {
        RunTool({"/bin/bash", Script(), "stop", dir_});
    }
    OwnServer(const OwnServer &) = delete;
    OwnServer &operator=(const OwnServer &) = delete;

    // Stops the server the way pg_ctl's `mode` does (fast or immediate).
    ToolRun Halt(const std::string &mode = "fast")
    {
        return RunTool({"/bin/bash", Script(), "halt", dir_, mode});
    }
    ToolRun Resume()
    {
        return RunTool({"/bin/bash", Script(), "resume", dir_});
    }
    // A hot standby of this server; its URI, or "" (*error says why).
    std::string Standby(const std::string &folder, std::string *why)
    {
        ToolRun started = RunTool({"/bin/bash", Script(), "standby", folder, dir_});
        *why = started.err;
        return started.exitCode == 0 ? Trimmed(started.out) : "";
    }

    static std::string Root()
    {
        const char *root = getenv("SSODIR_PG_ROOT");
        return root != nullptr ? root : "";
    }
    static std::string Script()
    {
        const char *script = getenv("SSODIR_PG_SCRIPT");
        return script != nullptr ? script : "";
    }

    std::string uri, error;

  private:
    std::string dir_;
};

class Postgres : public testing::Test
{
  protected:
    void SetUp() override
    {
        if (TestServerUri() == nullptr)
            GTEST_SKIP() << kNoTestServer;
        data = std::make_unique<TestData>(true);
        ASSERT_FALSE(data->Location().empty()) << data->Error();
        location = data->Location();
        dir = data->Dir();
    }
    // A folder for a server of this test's own, under the folder that the
    // test server's runner clears away whatever happens.
    std::string ServerFolder(const char *name)
    {
        return OwnServer::Root() + "/" + name + "-" + std::to_string(getpid());
    }

    std::unique_ptr<TestData> data;
    std::string location, dir;
};

// Two processes importing into one directory while sixteen setsso runs
// update its notes: every note of both imports is there with its own ID, and
// every update landed.
TEST_F(Postgres, MachinesWritingAtOnceLoseNothing)
{
    Load(location, dir, PersonsCsv(16, "Target"));
    WriteFile(dir + "/a.csv", PersonsCsv(3000, "A"));
    WriteFile(dir + "/b.csv", PersonsCsv(3000, "B"));
    std::vector<ToolRun> runs(18);
    std::latch start(18);
    std::vector<std::thread> threads;
    for (int i = 0; i < 18; i++)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            if (i < 2)
                runs[static_cast<size_t>(i)] = Dirctl(
                    location, {"import", kServer, "names.nsf", dir + (i ? "/b.csv" : "/a.csv")});
            else
                runs[static_cast<size_t>(i)] = RunTool(
                    {SETSSO_PROGRAM, kServer, std::to_string(i - 1), "sso" + std::to_string(i - 1)},
                    {"NNOTES_DATA=" + location});
        });
    for (std::thread &t : threads)
        t.join();
    for (const ToolRun &run : runs)
        EXPECT_EQ(run.exitCode, 0) << run.err;
    ToolRun counted = Psql(location, "SELECT count(*), count(DISTINCT note_id), "
                                     "count(*) FILTER (WHERE summary LIKE '%sso%'::bytea) "
                                     "FROM nnotes.notes WHERE NOT deleted");
    EXPECT_EQ(Trimmed(counted.out), "6016|6016|16") << counted.err;
    for (int id = 1; id <= 16; id++) {
        ToolRun got =
            Dirctl(location, {"get", kServer, "names.nsf", std::to_string(id), "SSOName"});
        EXPECT_EQ(got.out, "sso" + std::to_string(id) + "\n") << got.err;
    }
}

// A hot standby serves names with the same cache as the primary once it has
// replayed the primary's log, and refuses writes with a status of its own.
TEST_F(Postgres, StandbyServesTheSameNamesAndRefusesWrites)
{
    OwnServer primary(ServerFolder("primary"));
    ASSERT_FALSE(primary.uri.empty()) << primary.error;
    std::string why;
    std::string standby = primary.Standby(ServerFolder("primary") + "/standby", &why);
    ASSERT_FALSE(standby.empty()) << why;
    Load(primary.uri, dir, PersonsCsv(500, "P"));
    ToolRun updated =
        RunTool({SETSSO_PROGRAM, kServer, "7", "late/Acme"}, {"NNOTES_DATA=" + primary.uri});
    ASSERT_EQ(updated.exitCode, 0) << updated.err;
    std::string lsn = Trimmed(Psql(primary.uri, "SELECT pg_current_wal_lsn()").out);
    bool replayed = false;
    for (int i = 0; i < 200 && !replayed; i++) {
        replayed =
            Trimmed(Psql(standby, "SELECT pg_last_wal_replay_lsn() >= '" + lsn + "'").out) == "t";
        if (!replayed)
            usleep(50000);
    }
    ASSERT_TRUE(replayed);

    ToolRun onPrimary = Names(primary.uri, dir + "/primary.cache");
    ToolRun onStandby = Names(standby, dir + "/standby.cache");
    EXPECT_EQ(onPrimary.exitCode, 0) << onPrimary.err;
    EXPECT_EQ(onStandby.exitCode, 0) << onStandby.err;
    EXPECT_EQ(onStandby.err, "");
    std::string cache = ReadFile(dir + "/primary.cache");
    EXPECT_EQ(Lines(cache), 500);
    EXPECT_EQ(ReadFile(dir + "/standby.cache"), cache);
    ToolRun got = Dirctl(standby, {"get", kServer, "names.nsf", "7", "SSOName"});
    EXPECT_EQ(got.out, "late/Acme\n") << got.err;

    ToolRun refused = RunTool({SETSSO_PROGRAM, kServer, "7", "x"}, {"NNOTES_DATA=" + standby});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(refused.err, "NSFNotesUpdate() rc 32821: The database server is read-only (a "
                           "standby): nothing was written\n");
    ToolRun create = Dirctl(standby, {"create", kServer, "other.nsf"});
    EXPECT_EQ(create.exitCode, 2);
    EXPECT_NE(create.err.find("status 32821"), std::string::npos) << create.err;
}

// Of a location that names the primary and a standby, target_session_attrs
// picks the server: read-write the primary, prefer-standby the standby (where
// a write is refused); a location whose hosts are all standbys has no server
// for a writer, which is unreachable with the retry flag (no leader yet, in a
// failover), and so is a read-write location of hosts that do not answer.
TEST_F(Postgres, SessionAttributesPickTheServerOfSeveral)
{
    OwnServer primary(ServerFolder("attrs"));
    ASSERT_FALSE(primary.uri.empty()) << primary.error;
    std::string why;
    std::string standby = primary.Standby(ServerFolder("attrs") + "/standby", &why);
    ASSERT_FALSE(standby.empty()) << why;
    Load(primary.uri, dir, PersonsCsv(20, "P"));
    auto hostPort = [](const std::string &uri) {
        size_t at = uri.find('@') + 1;
        return uri.substr(at, uri.rfind('/') - at);
    };
    std::string both = "postgresql://nnotes@" + hostPort(standby) + "," + hostPort(primary.uri) +
                       "/postgres?target_session_attrs=";
    int silentPort = 0;
    int silent = ListenSilently(&silentPort);
    ASSERT_GE(silent, 0);
    struct Case {
        std::string location;
        int exitCode;
        std::string err;
    } cases[] = {
        {both + "read-write", 0, ""},
        {both + "prefer-standby", 2,
         "NSFNotesUpdate() rc 32821: The database server is read-only (a standby): nothing was "
         "written\n"},
        {"postgresql://nnotes@" + hostPort(standby) + "," + hostPort(standby) +
             "/postgres?target_session_attrs=read-write",
         2,
         "NSFDbOpenExtended() rc 49202: The database server cannot be reached (see NNOTES_DATA "
         "and connect_timeout)\n"},
        {"postgresql://nnotes@127.0.0.1:" + std::to_string(silentPort) + "," + hostPort(standby) +
             "/postgres?target_session_attrs=read-write&connect_timeout=2",
         2,
         "NSFDbOpenExtended() rc 49202: The database server cannot be reached (see NNOTES_DATA "
         "and connect_timeout)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.location);
        auto start = std::chrono::steady_clock::now();
        ToolRun run = RunTool({SETSSO_PROGRAM, kServer, "3", "CN=Zoë 李/O=Acme"},
                              {"NNOTES_DATA=" + c.location});
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.err, c.err);
        EXPECT_LT(seconds, 5.0);
    }
    close(silent);
    ToolRun got = Dirctl(primary.uri, {"get", kServer, "names.nsf", "3", "SSOName"});
    EXPECT_EQ(got.out, "CN=Zoë 李/O=Acme\n") << got.err;
}

// The server's process that serves a search stops (a machine that hangs
// with the connection open) while names streams: the engine waits for it no
// longer than NNOTES_SERVER_TIMEOUT, then names reports the lost connection.
/* A reader of the FIFO at `path` to hold open while names starts: names
 * refuses a FIFO that nobody reads (it would block), so a test that opened
 * its reader only after names had tried would wait for ever.  The test
 * then opens its own reader, which waits for names to open the FIFO, and
 * closes this one. */
int HoldFifoOpen(const std::string &path)
{
    return open(path.c_str(), O_RDONLY | O_NONBLOCK);
}

TEST_F(Postgres, ServerThatStopsAnsweringMidSearchIsGivenUp)
{
    OwnServer server(ServerFolder("frozen"));
    ASSERT_FALSE(server.uri.empty()) << server.error;
    const int kPersons = 40000;
    Load(server.uri, dir, PersonsCsv(kPersons, "F", 400));
    std::string fifo = dir + "/cache.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int hold = HoldFifoOpen(fifo);
    ASSERT_GE(hold, 0);
    ToolRun run;
    std::thread names([&] {
        run = RunTool(
            {NAMES_PROGRAM, kServer, fifo},
            {"NNOTES_DATA=" + server.uri, "NNOTES_SERVER_TIMEOUT=2", "NNOTES_BUSY_TIMEOUT=500"});
    });
    int fd = open(fifo.c_str(), O_RDONLY);
    close(hold);
    ASSERT_GE(fd, 0);
    char buffer[65536];
    size_t got = 0;
    while (got < 100000) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    int backend = atoi(Trimmed(Psql(server.uri, "SELECT pid FROM pg_stat_activity WHERE query "
                                                "LIKE 'COPY (SELECT n.note_id%'")
                                   .out)
                           .c_str());
    ASSERT_GT(backend, 0);
    ASSERT_EQ(kill(backend, SIGSTOP), 0);
    // Should the engine wait for ever, the server goes on after a while, so
    // that the test fails on names' outcome instead of hanging.
    std::atomic<bool> done = false;
    std::thread watchdog([&] {
        for (int i = 0; i < 300 && !done; i++)
            usleep(100000);
        kill(backend, SIGCONT);
    });
    auto start = std::chrono::steady_clock::now();
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    close(fd);
    names.join();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
    watchdog.join();
    EXPECT_EQ(run.exitCode, ERR_CONNECTION_LOST);
    EXPECT_EQ(run.err, "NSFSearch rc 49204: The connection to the database server was lost; the "
                       "call did not complete\n"
                       "Directory error 52, probably with server name Alpha/Acme\n");
    EXPECT_LT(seconds, 20.0);
}

// NNOTES_SERVER_WAIT: while the server is down a call goes on trying to
// connect, and one that comes back within the wait serves it; without it,
// or once the wait is over, the call fails as unreachable.
TEST_F(Postgres, ConnectingWaitsForAServerThatComesBack)
{
    OwnServer server(ServerFolder("back"));
    ASSERT_FALSE(server.uri.empty()) << server.error;
    Load(server.uri, dir, PersonsCsv(5, "B"));
    ASSERT_EQ(server.Halt().exitCode, 0);
    auto start = std::chrono::steady_clock::now();
    ToolRun failed = RunTool({NAMES_PROGRAM, kServer, dir + "/names.cache"},
                             {"NNOTES_DATA=" + server.uri, "NNOTES_SERVER_WAIT=2"});
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(failed.exitCode, ERR_SERVER_UNREACHABLE);
    EXPECT_GE(seconds, 1.5);
    EXPECT_LT(seconds, 5.0);

    ToolRun run;
    std::thread names([&] {
        run = RunTool({NAMES_PROGRAM, kServer, dir + "/names.cache"},
                      {"NNOTES_DATA=" + server.uri, "NNOTES_SERVER_WAIT=30"});
    });
    usleep(1500000);
    ToolRun resumed = server.Resume();
    names.join();
    ASSERT_EQ(resumed.exitCode, 0) << resumed.err;
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Lines(ReadFile(dir + "/names.cache")), 5);
}

// A watch for changes whose server stops says at once that the connection
// is lost; each start of it while the server is down says the server
// cannot be reached; once the server is back the watch starts again and
// sees the next commit, of another process.
TEST_F(Postgres, WatchOnAServerThatStopsFailsClearlyAndStartsAgain)
{
    OwnServer server(ServerFolder("watch"));
    ASSERT_FALSE(server.uri.empty()) << server.error;
    Load(server.uri, dir, PersonsCsv(2, "W"));
    setenv("NNOTES_DATA", server.uri.c_str(), 1);
    ASSERT_EQ(NotesInitExtended(0, nullptr), NOERROR);
    char path[MAXPATH];
    DbHandle db = 0;
    ASSERT_EQ(BuildNetPath("", kServer.c_str(), "names.nsf", path), NOERROR);
    ASSERT_EQ(NSFDbOpenExtended(path, DBOPEN_SHARED, 0, nullptr, &db, nullptr, nullptr), NOERROR);
    int changed = -1;
    EXPECT_EQ(NnWaitForChange(db, 0, &changed), NOERROR);

    ToolRun halted;
    std::thread halt([&] {
        usleep(300000);
        halted = server.Halt();
    });
    auto start = std::chrono::steady_clock::now();
    Status lost = NnWaitForChange(db, 60000, &changed);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    halt.join();
    ASSERT_EQ(halted.exitCode, 0) << halted.err;
    EXPECT_EQ(lost, ERR_CONNECTION_LOST | STS_SERVER);
    EXPECT_EQ(changed, 0);
    EXPECT_LT(seconds, 30.0);
    EXPECT_EQ(NnWaitForChange(db, 0, &changed) & ERR_MASK, ERR_SERVER_UNREACHABLE);

    ToolRun resumed = server.Resume();
    ASSERT_EQ(resumed.exitCode, 0) << resumed.err;
    EXPECT_EQ(NnWaitForChange(db, 0, &changed), NOERROR);
    ToolRun set = RunTool({SETSSO_PROGRAM, kServer, "1", "CN=Zo\xC3\xAB \xE6\x9D\x8E/O=Acme"},
                          {"NNOTES_DATA=" + server.uri});
    EXPECT_EQ(set.exitCode, 0) << set.err;
    EXPECT_EQ(NnWaitForChange(db, 30000, &changed), NOERROR);
    EXPECT_EQ(changed, 1);
    CloseDatabase(db);
    NotesTerminate();
    unsetenv("NNOTES_DATA");
}

// The server stops while names streams a directory: names reports the lost
// connection and its number as exit code; after a restart the next run works.
TEST_F(Postgres, ServerStoppedInTheMiddleOfASearch)
{
    OwnServer server(ServerFolder("stopped"));
    ASSERT_FALSE(server.uri.empty()) << server.error;
    const int kPersons = 40000;
    Load(server.uri, dir, PersonsCsv(kPersons, "S", 400));
    // names writes into a pipe that the test stops reading from, so that
    // the search is held in the middle while the server goes away.
    std::string fifo = dir + "/cache.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int hold = HoldFifoOpen(fifo);
    ASSERT_GE(hold, 0);
    ToolRun run;
    std::thread names([&] { run = Names(server.uri, fifo); });
    int fd = open(fifo.c_str(), O_RDONLY);
    close(hold);
    ASSERT_GE(fd, 0);
    char buffer[65536];
    size_t got = 0;
    while (got < 100000) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    ToolRun halted = server.Halt();
    EXPECT_EQ(halted.exitCode, 0) << halted.err;
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    close(fd);
    names.join();
    EXPECT_EQ(run.exitCode, ERR_CONNECTION_LOST);
    EXPECT_EQ(run.err, "NSFSearch rc 49204: The connection to the database server was lost; the "
                       "call did not complete\n"
                       "Directory error 52, probably with server name Alpha/Acme\n");

    ToolRun resumed = server.Resume();
    ASSERT_EQ(resumed.exitCode, 0) << resumed.err;
    ToolRun again = Names(server.uri, dir + "/names.cache");
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(Lines(ReadFile(dir + "/names.cache")), kPersons);
}

// The writing sessions on the test server that hold the counter row of
// `location`'s database with BEGIN; SELECT ... FOR UPDATE; pg_sleep.
std::string Holders(const std::string &location)
{
    return Trimmed(Psql(location, "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                  "current_database() AND query LIKE "
                                  "'BEGIN; SELECT 1 FROM nnotes.databases%'")
                       .out);
}

// What the server tells a session along the way never reaches the user: not
// the warning of the administrator's own trigger on a write that succeeds,
// nor the one a backend sends when the server is stopped at once while the
// writer waits for a lock (only the lost connection is told).
TEST_F(Postgres, ServerNoticesNeverReachTheUser)
{
    OwnServer server(ServerFolder("notices"));
    ASSERT_FALSE(server.uri.empty()) << server.error;
    Load(server.uri, dir, PersonsCsv(3, "N"));
    ASSERT_EQ(Psql(server.uri, "CREATE FUNCTION public.audit() RETURNS trigger LANGUAGE plpgsql "
                               "AS $$BEGIN RAISE WARNING 'note % changed', NEW.note_id; "
                               "RETURN NEW; END$$; "
                               "CREATE TRIGGER audit BEFORE UPDATE ON nnotes.notes "
                               "FOR EACH ROW EXECUTE FUNCTION public.audit()")
                  .exitCode,
              0);
    ToolRun run =
        RunTool({SETSSO_PROGRAM, kServer, "2", "CN=Zoë/O=Acme"}, {"NNOTES_DATA=" + server.uri});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    ToolRun got = Dirctl(server.uri, {"get", kServer, "names.nsf", "2", "SSOName"});
    EXPECT_EQ(got.out, "CN=Zoë/O=Acme\n") << got.err;

    std::thread holder([&] {
        Psql(server.uri, "BEGIN; SELECT 1 FROM nnotes.databases FOR UPDATE; "
                         "SELECT pg_sleep(30); COMMIT");
    });
    for (int i = 0; i < 100 && Holders(server.uri) != "1"; i++)
        usleep(20000);
    ToolRun waited;
    std::thread writer([&] {
        waited = RunTool({SETSSO_PROGRAM, kServer, "3", "x/Acme"},
                         {"NNOTES_DATA=" + server.uri, "NNOTES_BUSY_TIMEOUT=20000"});
    });
    const char *waiting = "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'";
    for (int i = 0; i < 200 && Trimmed(Psql(server.uri, waiting).out) != "1"; i++)
        usleep(20000);
    ToolRun halted = server.Halt("immediate");
    EXPECT_EQ(halted.exitCode, 0) << halted.err;
    writer.join();
    holder.join();
    EXPECT_EQ(waited.exitCode, 2);
    EXPECT_EQ(waited.err, "NSFNotesUpdate() rc 49204: The connection to the database server was "
                          "lost; the call did not complete\n");
}

// A writer kept waiting by another beyond NNOTES_BUSY_TIMEOUT gives up
// with the busy status and the retry flag, and stores nothing.
TEST_F(Postgres, WriterHeldOffTooLongIsToldToRetry)
{
    Load(location, dir, PersonsCsv(3, "W"));
    std::thread holder([&] {
        Psql(location, "BEGIN; SELECT 1 FROM nnotes.databases FOR UPDATE; "
                       "SELECT pg_sleep(3); COMMIT");
    });
    bool held = false;
    for (int i = 0; i < 100 && !(held = Holders(location) == "1"); i++)
        usleep(20000);
    ASSERT_TRUE(held);
    ToolRun run = RunTool({SETSSO_PROGRAM, kServer, "2", "late/Acme"},
                          {"NNOTES_DATA=" + location, "NNOTES_BUSY_TIMEOUT=200"});
    holder.join();
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, "NSFNotesUpdate() rc 49179: The database is locked by another process; try "
                       "again later\n");
    ToolRun got = Dirctl(location, {"get", kServer, "names.nsf", "2", "SSOName"});
    EXPECT_EQ(got.exitCode, 1) << got.out;
}

// A statement the server cancels (its statement_timeout ran out while the
// writer waited for a lock it would have waited longer for) is told as
// such, not as a lock, and stores nothing.
TEST_F(Postgres, StatementCancelledByTheServerIsNotALock)
{
    Load(location, dir, PersonsCsv(3, "C"));
    std::thread holder([&] {
        Psql(location, "BEGIN; SELECT 1 FROM nnotes.databases FOR UPDATE; "
                       "SELECT pg_sleep(30); COMMIT");
    });
    for (int i = 0; i < 100 && Holders(location) != "1"; i++)
        usleep(20000);
    std::string timed = location + (location.find('?') == std::string::npos ? "?" : "&") +
                        "options=-c%20statement_timeout%3D300";
    ToolRun run = RunTool({SETSSO_PROGRAM, kServer, "2", "late/Acme"},
                          {"NNOTES_DATA=" + timed, "NNOTES_BUSY_TIMEOUT=20000"});
    Psql(location, "SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE datname = "
                   "current_database() AND query LIKE 'BEGIN; SELECT 1 FROM nnotes.databases%'");
    holder.join();
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, "NSFNotesUpdate() rc 49206: The database server cancelled the statement "
                       "(a statement_timeout, or an administrator); nothing was written\n");
    ToolRun got = Dirctl(location, {"get", kServer, "names.nsf", "2", "SSOName"});
    EXPECT_EQ(got.exitCode, 1) << got.out;
}

// The sessions of `location`'s database that wait for a lock.
int LockWaiters(const std::string &location)
{
    return atoi(Psql(location, "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                               "current_database() AND wait_event_type = 'Lock'")
                    .out.c_str());
}

// Keyed imports started at once, while another session holds the counter
// row, and let go together: each looks at the keys only once it has the
// database to itself, so a key that none of the files found stored becomes
// one document, made by the first and updated by the others, and every
// key is held by exactly one document afterwards.
TEST_F(Postgres, KeyedImportsAtOnceLeaveEachKeyOnOneDocument)
{
    const std::vector<std::string> stored = {"alt0", "alt1", "alt2", "josé", "王"};
    const std::vector<std::string> shared = {"neu0", "neu1", "neu2", "müller", "小明"};
    const int kImports = 4, kOwn = 3;
    std::string csv = "Form,FirstName,LastName,ShortName\n";
    for (const std::string &key : stored)
        csv += "Person,Old,Lee," + key + "\n";
    Load(location, dir, csv);
    for (int i = 0; i < kImports; i++) {
        // A key none has stored first: the write that would wait for the
        // counter comes before any note is opened.
        std::string rows = "Form,FirstName,LastName,ShortName\n";
        for (size_t k = 0; k < shared.size(); k++)
            rows += "Person,Neu" + std::to_string(i) + ",Lee," +
                    shared[(k + static_cast<size_t>(i)) % shared.size()] + "\n";
        for (const std::string &key : stored)
            rows += "Person,Neu" + std::to_string(i) + ",Lee," + key + "\n";
        for (int k = 0; k < kOwn; k++)
            rows += "Person,Own,Lee,p" + std::to_string(i) + "-" + std::to_string(k) + "\n";
        WriteFile(dir + "/keyed" + std::to_string(i) + ".csv", rows);
    }
    std::thread holder([&] {
        Psql(location, "BEGIN; SELECT 1 FROM nnotes.databases FOR UPDATE; "
                       "SELECT pg_sleep(60); COMMIT");
    });
    for (int i = 0; i < 250 && Holders(location) != "1"; i++)
        usleep(20000);
    std::vector<ToolRun> runs(kImports);
    std::vector<std::thread> imports;
    for (int i = 0; i < kImports; i++)
        imports.emplace_back([&, i] {
            runs[static_cast<size_t>(i)] =
                RunTool({DIRCTL_PROGRAM, "import", "--key", "ShortName", kServer, "names.nsf",
                         dir + "/keyed" + std::to_string(i) + ".csv"},
                        {"NNOTES_DATA=" + location, "NNOTES_BUSY_TIMEOUT=60000"});
        });
    // Every import waits for the holder; then all are let go at once.
    bool waiting = false;
    for (int i = 0; i < 500 && !(waiting = LockWaiters(location) == kImports); i++)
        usleep(20000);
    Psql(location, "SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE datname = "
                   "current_database() AND query LIKE 'BEGIN; SELECT 1 FROM nnotes.databases%'");
    holder.join();
    for (std::thread &t : imports)
        t.join();
    EXPECT_TRUE(waiting);
    int made = 0;
    for (const ToolRun &run : runs) {
        ASSERT_EQ(run.exitCode, 0) << run.err;
        size_t at = run.err.find(" updated by ShortName, ");
        ASSERT_NE(at, std::string::npos) << run.err;
        made += atoi(run.err.c_str() + at + strlen(" updated by ShortName, "));
    }
    EXPECT_EQ(made, static_cast<int>(shared.size()) + kImports * kOwn);
    ToolRun keys = Psql(location, "SELECT convert_from(k.value, 'UTF8'), count(*) "
                                  "FROM nnotes.notes n JOIN nnotes.items k USING (db_id, note_id) "
                                  "WHERE NOT n.deleted AND k.name = 'ShortName' "
                                  "GROUP BY 1 HAVING count(*) <> 1");
    EXPECT_EQ(keys.out, "") << keys.err;
    ToolRun counted = Psql(location, "SELECT count(*) FROM nnotes.notes WHERE NOT deleted");
    EXPECT_EQ(Trimmed(counted.out),
              std::to_string(stored.size() + shared.size() + static_cast<size_t>(kImports * kOwn)));
}

// A port where nothing listens fails at once, and one where something
// accepts but never answers fails within the default connect timeout, both
// with the status that says the server cannot be reached.
TEST_F(Postgres, UnreachableServerFailsWithinTheTimeout)
{
    int silentPort = 0;
    int silent = ListenSilently(&silentPort);
    ASSERT_GE(silent, 0);
    const std::string uris[] = {
        "postgresql://nnotes@127.0.0.1:1/postgres",
        "postgresql://nnotes@127.0.0.1:" + std::to_string(silentPort) + "/postgres",
        // Hosts and ports that do not pair up: libpq's own refusal.
        "postgresql://nnotes@127.0.0.1,127.0.0.1,127.0.0.1/postgres?port=1,2",
    };
    for (const std::string &uri : uris) {
        SCOPED_TRACE(uri);
        auto start = std::chrono::steady_clock::now();
        ToolRun run = RunTool({NAMES_PROGRAM, kServer, dir + "/names.cache"},
                              {"NNOTES_DATA=" + uri, "PGCONNECT_TIMEOUT="});
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, 10.0);
        EXPECT_EQ(run.exitCode, ERR_SERVER_UNREACHABLE);
        EXPECT_EQ(run.err, "NSFDbOpenExtended rc 49202: The database server cannot be reached (see "
                           "NNOTES_DATA and connect_timeout)\n"
                           "Directory error 50, probably with server name Alpha/Acme\n");
    }
    close(silent);
}

// Of a URI with several hosts, one that accepts but never answers costs far
// less than its connect timeout: the next host is tried meanwhile, and serves.
TEST_F(Postgres, HostThatNeverAnswersIsPassedOver)
{
    Load(location, dir, PersonsCsv(3, "P"));
    int silentPort = 0;
    int silent = ListenSilently(&silentPort);
    ASSERT_GE(silent, 0);
    std::string port = location.substr(location.rfind(':') + 1);
    std::string database = port.substr(port.find('/') + 1);
    port = port.substr(0, port.find('/'));
    std::string uri = "postgresql://nnotes@127.0.0.1:" + std::to_string(silentPort) +
                      ",127.0.0.1:" + port + "/" + database + "?connect_timeout=10";
    auto start = std::chrono::steady_clock::now();
    ToolRun run = Names(uri, dir + "/names.cache");
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Lines(ReadFile(dir + "/names.cache")), 3);
    EXPECT_LT(seconds, 5.0);
    close(silent);
}

// A login with a password: a wrong one is the login status; the right one
// works, and no output ever shows it.
TEST_F(Postgres, PasswordsLogInAndAreNeverShown)
{
    std::string role = "r" + std::to_string(getpid());
    ASSERT_EQ(Psql(location, "CREATE ROLE " + role + " LOGIN PASSWORD 'S3cret-pw'").exitCode, 0);
    std::string database = location.substr(location.rfind('/') + 1);
    ASSERT_EQ(Psql(location, "GRANT ALL ON DATABASE " + database + " TO " + role).exitCode, 0);
    std::string port = location.substr(location.rfind(':') + 1);
    port = port.substr(0, port.find('/'));
    std::string right = "postgresql://" + role + ":S3cret-pw@127.0.0.1:" + port + "/" + database;
    std::string inQuery = "postgresql://" + role + "@127.0.0.1:" + port + "/" + database +
                          "?password=S3cret-pw&connect_timeout=3";
    std::string wrong = "postgresql://" + role + ":wrong@127.0.0.1:" + port + "/" + database;

    ToolRun refused = Names(wrong, dir + "/names.cache");
    EXPECT_EQ(refused.exitCode, ERR_SERVER_LOGIN);
    EXPECT_EQ(refused.err, "NSFDbOpenExtended rc 32819: The database server refused the login: "
                           "authentication failed\n"
                           "Directory error 51, probably with server name Alpha/Acme\n");
    ToolRun created = Dirctl(right, {"create", kServer, "names.nsf"});
    EXPECT_EQ(created.exitCode, 0) << created.err;
    EXPECT_EQ(created.err.find("S3cret"), std::string::npos) << created.err;
    EXPECT_NE(created.err.find("postgresql://" + role + "@127.0.0.1:" + port), std::string::npos)
        << created.err;
    ToolRun again = Dirctl(inQuery, {"create", kServer, "other.nsf"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.err.find("S3cret"), std::string::npos) << again.err;
    ToolRun listed = Dirctl(inQuery, {"list", kServer, "names.nsf"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
}

// The ways libpq users give a password: a query parameter whose name is
// percent-encoded logs in and is never shown; a copy target without one
// takes it from PGPASSWORD, PGPASSFILE or ~/.pgpass, without a warning.
TEST_F(Postgres, PasswordsComeTheLibpqWaysAndNoFormIsShown)
{
    std::string role = "p" + std::to_string(getpid());
    ASSERT_EQ(Psql(location, "CREATE ROLE " + role + " LOGIN PASSWORD 'S3cret-pw'").exitCode, 0);
    std::string database = location.substr(location.rfind('/') + 1);
    ASSERT_EQ(Psql(location, "GRANT ALL ON DATABASE " + database + " TO " + role).exitCode, 0);
    std::string port = location.substr(location.rfind(':') + 1);
    port = port.substr(0, port.find('/'));
    std::string bare = "postgresql://" + role + "@127.0.0.1:" + port + "/" + database;

    for (const std::string key : {"pass%77ord", "%70assword"}) {
        SCOPED_TRACE(key);
        std::string encoded = bare + "?" + key + "=S3cret-pw";
        ToolRun created =
            RunTool({DIRCTL_PROGRAM, "create", kServer, key[0] == 'p' ? "a.nsf" : "b.nsf"},
                    {"NNOTES_DATA=" + encoded});
        EXPECT_EQ(created.exitCode, 0) << created.err;
        EXPECT_EQ(created.err.find("S3cret"), std::string::npos) << created.err;
        EXPECT_NE(created.err.find(bare), std::string::npos) << created.err;
        ToolRun where = RunTool({DIRCTL_PROGRAM, "where"}, {"NNOTES_DATA=" + encoded});
        EXPECT_EQ(where.out, bare + "\nfrom NNOTES_DATA\na database server\n");
    }

    std::string folder = dir + "/sqlite";
    const char *files[] = {"none.nsf", "env.nsf", "passfile.nsf", "home.nsf"};
    for (const char *file : files) {
        ASSERT_EQ(Dirctl(folder, {"create", kServer, file}).exitCode, 0);
        WriteFile(dir + "/one.csv", "Form,FirstName,LastName\nPerson,Zoë,Lee\n");
        ASSERT_EQ(Dirctl(folder, {"import", kServer, file, dir + "/one.csv"}).exitCode, 0);
    }
    std::string line = "127.0.0.1:" + port + ":" + database + ":" + role + ":S3cret-pw\n";
    WriteFile(dir + "/passfile", line);
    ASSERT_EQ(chmod((dir + "/passfile").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir + "/home").c_str(), 0700), 0);
    WriteFile(dir + "/home/.pgpass", line);
    ASSERT_EQ(chmod((dir + "/home/.pgpass").c_str(), 0600), 0);
    const std::string nowhere = "HOME=" + dir + "/nohome";
    const struct {
        const char *file;
        std::vector<std::string> env;
    } cases[] = {
        {"none.nsf", {nowhere, "PGPASSWORD=", "PGPASSFILE="}},
        {"env.nsf", {nowhere, "PGPASSWORD=S3cret-pw", "PGPASSFILE="}},
        {"passfile.nsf", {nowhere, "PGPASSWORD=", "PGPASSFILE=" + dir + "/passfile"}},
        {"home.nsf", {"HOME=" + dir + "/home", "PGPASSWORD=", "PGPASSFILE="}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> env = c.env;
        env.push_back("NNOTES_DATA=" + folder);
        ToolRun copy = RunTool({DIRCTL_PROGRAM, "copy", kServer, c.file, bare}, env);
        if (std::string(c.file) == "none.nsf") {
            EXPECT_EQ(copy.exitCode, 2);
            EXPECT_NE(copy.err.find("status 32819"), std::string::npos) << copy.err;
        } else {
            EXPECT_EQ(copy.exitCode, 0) << copy.err;
            EXPECT_EQ(copy.err, "copied 1 note of " + std::string(c.file) + " on server \"" +
                                    kServer + "\" to " + bare + "\n");
        }
    }
}

// True when the system has the locale, without changing the test's own.
bool HaveLocale(const char *name)
{
    locale_t l = newlocale(LC_ALL_MASK, name, nullptr);
    if (l == nullptr)
        return false;
    freelocale(l);
    return true;
}

// Every way a connection fails keeps its status when the server speaks
// German (lc_messages) and so does the tool's own locale: a wrong password,
// an unknown role or one that may not log in is a refused login, a missing
// database a status of its own, a URI libpq cannot read a bad location,
// and a server that is not there, or whose host name does not resolve, is
// unreachable.
TEST_F(Postgres, ConnectionFailuresKeepTheirStatusInAnyLanguage)
{
    ASSERT_TRUE(HaveLocale("de_DE.UTF-8"))
        << "the de_DE.UTF-8 locale is missing: bash scripts/pg.sh install generates it";
    OwnServer server(ServerFolder("german"));
    ASSERT_FALSE(server.uri.empty()) << server.error;
    ASSERT_EQ(Psql(server.uri, "ALTER SYSTEM SET lc_messages = 'de_DE.UTF-8'").exitCode, 0);
    ASSERT_EQ(Psql(server.uri, "SELECT pg_reload_conf()").exitCode, 0);
    ASSERT_EQ(Psql(server.uri, "CREATE ROLE grün LOGIN PASSWORD 'Geheim-pw'; "
                               "CREATE ROLE gesperrt NOLOGIN PASSWORD 'Geheim-pw'")
                  .exitCode,
              0);
    std::string port = server.uri.substr(server.uri.rfind(':') + 1);
    port = port.substr(0, port.find('/'));
    std::string at = "@127.0.0.1:" + port + "/";
    const std::vector<std::string> german = {"LANG=de_DE.UTF-8", "LC_ALL=de_DE.UTF-8",
                                             "LANGUAGE=de"};
    // The server does say it in German.
    ToolRun psql = RunTool({PgProgram("psql"), "-X", "-d",
                            "postgresql://gr%C3%BCn:falsch" + at + "postgres", "-c", "SELECT 1"},
                           german);
    ASSERT_NE(psql.err.find("Passwort-Authentifizierung"), std::string::npos) << psql.err;

    struct Case {
        std::string uri;
        int status;
    };
    const Case cases[] = {
        {"postgresql://gr%C3%BCn:falsch" + at + "postgres", ERR_SERVER_LOGIN | STS_SERVER},
        {"postgresql://niemand:falsch" + at + "postgres", ERR_SERVER_LOGIN | STS_SERVER},
        {"postgresql://gesperrt:Geheim-pw" + at + "postgres", ERR_SERVER_LOGIN | STS_SERVER},
        {"postgresql://gr%C3%BCn:Geheim-pw" + at + "fehlt", ERR_NO_SERVER_DATABASE | STS_SERVER},
        {"postgresql://nnotes" + at + "fehlt", ERR_NO_SERVER_DATABASE | STS_SERVER},
        {"postgres://u@[127.0.0.1:" + port + "/dir", ERR_BAD_LOCATION | STS_SERVER},
        {"postgresql://nnotes@127.0.0.1:" + port + "/postgres?colour=grün",
         ERR_BAD_LOCATION | STS_SERVER},
        {"postgresql://nnotes@127.0.0.1:1/postgres",
         ERR_SERVER_UNREACHABLE | STS_SERVER | STS_RETRY},
        {"postgresql://nnotes@kein-rechner.invalid/postgres",
         ERR_SERVER_UNREACHABLE | STS_SERVER | STS_RETRY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uri);
        std::vector<std::string> env = german;
        env.push_back("NNOTES_DATA=" + c.uri);
        ToolRun run = RunTool({NAMES_PROGRAM, kServer, dir + "/names.cache"}, env);
        EXPECT_EQ(run.exitCode, c.status & ERR_MASK) << run.err;
        EXPECT_EQ(run.err.rfind("NSFDbOpenExtended rc " + std::to_string(c.status) + ": ", 0), 0u)
            << run.err;
    }
}

// What is missing is named: a database the server does not have by its
// name and the location without its password, a database without our
// tables as no directory with the command that makes one.  Each is a failure
// of every command, `dirctl servers` included.
TEST_F(Postgres, MissingDatabaseOrDirectoryIsNamed)
{
    std::string missing = WithDatabase(location, "gr%C3%BCne_liste");
    size_t at = missing.find('@');
    ASSERT_NE(at, std::string::npos) << missing;
    std::string withPassword = missing.substr(0, at) + ":Geheim-pw" + missing.substr(at);
    ASSERT_EQ(Psql(location, "SELECT 1").exitCode, 0);
    struct Case {
        std::string location;
        int status;
        std::string line; // what dirctl adds to the status
    };
    const Case cases[] = {
        {withPassword, ERR_NO_SERVER_DATABASE | STS_SERVER,
         "dirctl: the server of " + missing +
             " has no database \"grüne_liste\"; its administrator makes it (createdb)\n"},
        {location, ERR_NO_DIRECTORY | STS_SERVER,
         "dirctl: no directory in " + location +
             " yet: dirctl create SERVER names.nsf makes its tables\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.location);
        ToolRun names = Names(c.location, dir + "/names.cache");
        EXPECT_EQ(names.exitCode, c.status & ERR_MASK) << names.err;
        for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
                 {"servers"}, {"databases", kServer}, {"list", kServer, "names.nsf"}}) {
            ToolRun run = Dirctl(c.location, args);
            EXPECT_EQ(run.exitCode, 2) << args[0];
            EXPECT_NE(run.err.find(": status " + std::to_string(c.status) + ": "),
                      std::string::npos)
                << run.err;
            EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
            EXPECT_EQ(run.err.find("Geheim-pw"), std::string::npos) << run.err;
            EXPECT_EQ(run.out, "") << args[0];
        }
    }
}

// A value that libpq refuses for one of its options, in the URI or from the
// option's environment variable, makes a bad location (55, not a server to
// try again) before anything is sent, and dirctl names the option and the
// values libpq takes; the values it takes still connect, or fail for what
// the server is.
TEST_F(Postgres, OptionValuesLibpqRefusesAreABadLocation)
{
    Load(location, dir, PersonsCsv(2, "V"));
    const std::string services = dir + "/pg_service.conf";
    WriteFile(services, "[directory]\nsslmode=disable\n");
    const std::string takes = " is not one of the values libpq takes: ";
    const std::string sslmodes =
        takes + "disable, allow, prefer, require, verify-ca or verify-full";
    const std::string modes = takes + "disable, prefer or require";
    const std::string attrs =
        takes + "any, read-write, read-only, primary, standby or prefer-standby";
    const std::string versions =
        takes + "TLSv1, TLSv1.1, TLSv1.2 or TLSv1.3, in any letter case, or empty";
    struct Case {
        std::string query;
        std::vector<std::string> env;
        int status;
        std::string problem; // what dirctl says of the location, for a 55
    };
    const int bad = ERR_BAD_LOCATION | STS_SERVER;
    const int unreachable = ERR_SERVER_UNREACHABLE | STS_SERVER | STS_RETRY;
    const Case cases[] = {
        {"sslmode=bogus", {}, bad, "sslmode \"bogus\"" + sslmodes},
        {"sslmode=REQUIRE", {}, bad, "sslmode \"REQUIRE\"" + sslmodes},
        {"sslmode=", {}, bad, "sslmode \"\"" + sslmodes},
        {"sslmode=r%C3%A9quire", {}, bad, "sslmode \"réquire\"" + sslmodes},
        {"sslmode=disable&sslmode=bogus", {}, bad, "sslmode \"bogus\"" + sslmodes},
        {"", {"PGSSLMODE=bogus"}, bad, "PGSSLMODE \"bogus\" (sslmode)" + sslmodes},
        {"", {"PGSSLMODE="}, bad, "PGSSLMODE \"\" (sslmode)" + sslmodes},
        {"sslmode=bogus", {"PGSSLMODE=disable"}, bad, "sslmode \"bogus\"" + sslmodes},
        {"gssencmode=Require", {}, bad, "gssencmode \"Require\"" + modes},
        {"", {"PGGSSENCMODE=yes"}, bad, "PGGSSENCMODE \"yes\" (gssencmode)" + modes},
        {"channel_binding=on", {}, bad, "channel_binding \"on\"" + modes},
        {"", {"PGCHANNELBINDING=off"}, bad, "PGCHANNELBINDING \"off\" (channel_binding)" + modes},
        {"target_session_attrs=read_write", {}, bad, "target_session_attrs \"read_write\"" + attrs},
        {"target_session_attrs=主", {}, bad, "target_session_attrs \"主\"" + attrs},
        {"",
         {"PGTARGETSESSIONATTRS=master"},
         bad,
         "PGTARGETSESSIONATTRS \"master\" (target_session_attrs)" + attrs},
        {"ssl_min_protocol_version=TLSv1.4",
         {},
         bad,
         "ssl_min_protocol_version \"TLSv1.4\"" + versions},
        {"ssl_max_protocol_version=SSLv3",
         {},
         bad,
         "ssl_max_protocol_version \"SSLv3\"" + versions},
        {"",
         {"PGSSLMAXPROTOCOLVERSION=TLS1.3"},
         bad,
         "PGSSLMAXPROTOCOLVERSION \"TLS1.3\" (ssl_max_protocol_version)" + versions},
        // What libpq takes.
        {"sslmode=disable&gssencmode=disable&channel_binding=disable", {}, 0, ""},
        {"sslmode=allow&gssencmode=prefer&channel_binding=prefer&target_session_attrs=any",
         {},
         0,
         ""},
        {"sslmode=prefer&target_session_attrs=read-write", {}, 0, ""},
        {"target_session_attrs=primary&ssl_min_protocol_version=tlsv1.3", {}, 0, ""},
        {"target_session_attrs=prefer-standby&ssl_min_protocol_version=&ssl_max_protocol_version="
         "TLSv1.3",
         {},
         0,
         ""},
        {"sslmode=disable", {"PGSSLMODE=bogus", "PGTARGETSESSIONATTRS=read-write"}, 0, ""},
        {"", {"PGSSLMODE=disable", "PGGSSENCMODE=disable", "PGCHANNELBINDING=prefer"}, 0, ""},
        // A service's value comes before the environment's.
        {"service=directory", {"PGSERVICEFILE=" + services, "PGSSLMODE=bogus"}, 0, ""},
        {"service=directory&sslmode=bogus",
         {"PGSERVICEFILE=" + services},
         bad,
         "sslmode \"bogus\"" + sslmodes},
        // Taken, but this server is no standby.
        {"target_session_attrs=standby", {}, unreachable, ""},
    };
    for (const Case &c : cases) {
        std::string uri = location + (c.query.empty() ? "" : "?" + c.query);
        SCOPED_TRACE(uri);
        std::vector<std::string> env = c.env;
        env.push_back("NNOTES_DATA=" + uri);
        ToolRun names = RunTool({NAMES_PROGRAM, kServer, dir + "/names.cache"}, env);
        EXPECT_EQ(names.exitCode, c.status & ERR_MASK) << names.err;
        if (c.status != 0) {
            EXPECT_EQ(names.err.rfind("NSFDbOpenExtended rc " + std::to_string(c.status) + ": ", 0),
                      0u)
                << names.err;
        }
        ToolRun servers = RunTool({DIRCTL_PROGRAM, "servers"}, env);
        if (c.status == 0) {
            EXPECT_EQ(servers.exitCode, 0) << servers.err;
            EXPECT_EQ(servers.out, kServer + "\n");
        } else if (c.status == bad) {
            EXPECT_EQ(servers.exitCode, 2);
            EXPECT_NE(servers.err.find(": status " + std::to_string(bad) + ": "), std::string::npos)
                << servers.err;
            EXPECT_NE(servers.err.find("dirctl: data location " + uri +
                                       " (set by NNOTES_DATA): " + c.problem + "\n"),
                      std::string::npos)
                << servers.err;
        }
    }

    // A copy's target is looked at the same way.
    std::string target = WithDatabase(location, "elsewhere") + "?sslmode=Prefer";
    ToolRun copy = Dirctl(location, {"copy", kServer, "names.nsf", target});
    EXPECT_EQ(copy.exitCode, 2);
    EXPECT_NE(copy.err.find("status " + std::to_string(bad) + ": "), std::string::npos) << copy.err;
    EXPECT_NE(copy.err.find("dirctl: target " + target + ": sslmode \"Prefer\"" + sslmodes + "\n"),
              std::string::npos)
        << copy.err;
}

// Bytes of a PostgreSQL message's big-endian length field.
void PutLength(std::string *out, uint32_t length)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out->push_back(static_cast<char>((length >> shift) & 0xff));
}

// A TCP relay in front of a server (for URIs with sslmode=disable) that
// counts the round trips its clients make (each simple query, each Sync of
// the extended protocol) and passes everything on, except that with
// `cutRow` it cuts the first row of ten fields in a COPY's output (a note
// with its items) short in the middle of the item's first field, as a
// broken link or server would: the row ends, its message's length fits what
// is left.
class Relay
{
  public:
    Relay(int serverPort, bool cutRow) : serverPort_(serverPort), cutRow_(cutRow)
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            listen(listener_, 16) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        port = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { Accept(); });
    }
    ~Relay()
    {
        stop_ = true;
        if (acceptor_.joinable())
            acceptor_.join();
        for (std::thread &t : relays_)
            t.join();
        if (listener_ >= 0)
            close(listener_);
    }
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;

    int port = 0;
    std::atomic<bool> cut{false};
    std::atomic<int> roundTrips{0};

  private:
    // Takes each client that connects and relays it on a thread of its own.
    void Accept()
    {
        while (!stop_) {
            struct pollfd p = {listener_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0)
                relays_.emplace_back([this, client] { Pass(client); });
        }
    }
    // Relays one client to a connection of its own to the server until
    // either side closes.
    void Pass(int client)
    {
        int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(serverPort_));
        if (server >= 0 &&
            connect(server, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            std::string pending; // what the server sent that is not a whole message yet
            std::string asked;   // the same of what the client sent
            bool started = false;
            char buffer[65536];
            while (!stop_) {
                struct pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
                if (poll(p, 2, 50) <= 0)
                    continue;
                if (p[0].revents != 0) {
                    ssize_t n = read(client, buffer, sizeof buffer);
                    if (n <= 0 || !SendAll(server, buffer, static_cast<size_t>(n)))
                        break;
                    asked.append(buffer, static_cast<size_t>(n));
                    CountRoundTrips(&asked, &started);
                }
                if (p[1].revents != 0) {
                    ssize_t n = read(server, buffer, sizeof buffer);
                    if (n <= 0)
                        break;
                    pending.append(buffer, static_cast<size_t>(n));
                    if (!PassMessages(client, &pending))
                        break;
                }
            }
        }
        if (server >= 0)
            close(server);
        close(client);
    }
    // Counts the simple queries and Syncs among the whole messages of
    // *asked; the first message (the startup packet) has no type byte.
    void CountRoundTrips(std::string *asked, bool *started)
    {
        size_t at = 0;
        for (;;) {
            size_t header = *started ? 5 : 4;
            if (asked->size() - at < header)
                break;
            const unsigned char *m = reinterpret_cast<const unsigned char *>(asked->data() + at);
            const unsigned char *l = *started ? m + 1 : m;
            uint32_t length = static_cast<uint32_t>(l[0]) << 24 | l[1] << 16 | l[2] << 8 | l[3];
            size_t whole = (*started ? 1 : 0) + length;
            if (asked->size() - at < whole)
                break;
            if (*started && (m[0] == 'Q' || m[0] == 'S'))
                roundTrips++;
            *started = true;
            at += whole;
        }
        asked->erase(0, at);
    }
    // Sends on the whole messages of *pending, the row to cut cut short.
    bool PassMessages(int client, std::string *pending)
    {
        size_t at = 0;
        std::string out;
        while (pending->size() - at >= 5) {
            const unsigned char *m = reinterpret_cast<const unsigned char *>(pending->data() + at);
            uint32_t length = static_cast<uint32_t>(m[1]) << 24 | m[2] << 16 | m[3] << 8 | m[4];
            if (pending->size() - at < 1 + length)
                break;
            const size_t kKept = 2 + 8 + 8 + 12 + 12 + 5 + 2; // count, five note fields, 2 bytes
            if (cutRow_ && m[0] == 'd' && length - 4 > kKept && m[5] == 0 && m[6] == 10 &&
                !cut.exchange(true)) {
                out.push_back('d');
                PutLength(&out, static_cast<uint32_t>(4 + kKept));
                out.append(pending->data() + at + 5, kKept);
            } else {
                out.append(pending->data() + at, 1 + length);
            }
            at += 1 + length;
        }
        pending->erase(0, at);
        return SendAll(client, out.data(), out.size());
    }
    // Sends every byte; false when the peer went away.
    static bool SendAll(int fd, const char *data, size_t size)
    {
        while (size > 0) {
            ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    int serverPort_;
    bool cutRow_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> relays_;
};

// A schema made before the index on the stamps, or before the trigger that
// notifies a commit, is served as it is, and dirctl upgrade adds what it
// lacks, once.
TEST_F(Postgres, UpgradeAddsWhatAnOlderSchemaLacks)
{
    Load(location, dir, PersonsCsv(3, "U"));
    struct Case {
        const char *drop, *present;
    } cases[] = {
        {"DROP INDEX nnotes.notes_modified",
         "SELECT to_regclass('nnotes.notes_modified') IS NOT NULL"},
        {"DROP TRIGGER databases_notify_change ON nnotes.databases",
         "SELECT count(*) = 1 FROM pg_trigger WHERE tgname = 'databases_notify_change'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.drop);
        EXPECT_EQ(Trimmed(Psql(location, c.present).out), "t");
        ASSERT_EQ(Psql(location, c.drop).exitCode, 0);
        ToolRun exported = Dirctl(location, {"export", kServer, "names.nsf"});
        EXPECT_EQ(exported.exitCode, 0) << exported.err;
        ToolRun set = RunTool({SETSSO_PROGRAM, kServer, "1", "sso"}, {"NNOTES_DATA=" + location});
        EXPECT_EQ(set.exitCode, 0) << set.err;
        ToolRun upgrade = Dirctl(location, {"upgrade", kServer, "names.nsf"});
        EXPECT_EQ(upgrade.exitCode, 0) << upgrade.err;
        EXPECT_EQ(upgrade.err, "upgraded names.nsf on server \"Alpha/Acme\"\n");
        EXPECT_EQ(Trimmed(Psql(location, c.present).out), "t");
        upgrade = Dirctl(location, {"upgrade", kServer, "names.nsf"});
        EXPECT_EQ(upgrade.err, "names.nsf on server \"Alpha/Acme\" is up to date\n");
    }
}

// A row of a note with its items that arrives cut short is damage, as a
// cut-short SQLite file is, not a note without items.
TEST_F(Postgres, RowCutShortIsDamage)
{
    Load(location, dir, PersonsCsv(3, "R"));
    std::string port = location.substr(location.rfind(':') + 1);
    std::string database = port.substr(port.find('/') + 1);
    port = port.substr(0, port.find('/'));
    Relay relay(std::stoi(port), true);
    ASSERT_NE(relay.port, 0);
    std::string relayed = "postgresql://nnotes@127.0.0.1:" + std::to_string(relay.port) + "/" +
                          database + "?sslmode=disable&gssencmode=disable";
    ToolRun exported = Dirctl(relayed, {"export", kServer, "names.nsf"});
    EXPECT_TRUE(relay.cut);
    EXPECT_EQ(exported.exitCode, 2) << exported.out;
    EXPECT_NE(exported.err.find("status 32793: The directory database is damaged"),
              std::string::npos)
        << exported.err;
}

// import --key of a file that updates every stored person asks the server a
// few dozen times, not several times a row: the notes are read ahead in
// runs and the updates go with the COPY runs.  Every row's change lands,
// and the items the file does not name stay.
TEST_F(Postgres, ImportByKeyAsksTheServerAFewTimes)
{
    const int kPersons = 2000;
    Load(location, dir, PersonsCsv(kPersons, "K"));
    std::string csv = "Form,FirstName,Comment\n";
    for (int i = 0; i < kPersons; i++)
        csv += "Person,K" + std::to_string(i) + ",Grüße " + std::to_string(i) + "\n";
    WriteFile(dir + "/again.csv", csv);
    std::string port = location.substr(location.rfind(':') + 1);
    std::string database = port.substr(port.find('/') + 1);
    port = port.substr(0, port.find('/'));
    Relay relay(std::stoi(port), false);
    ASSERT_NE(relay.port, 0);
    std::string relayed = "postgresql://nnotes@127.0.0.1:" + std::to_string(relay.port) + "/" +
                          database + "?sslmode=disable&gssencmode=disable";
    ToolRun run =
        Dirctl(relayed, {"import", "--key", "FirstName", kServer, "names.nsf", dir + "/again.csv"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("2000 updated by FirstName, 0 new"), std::string::npos) << run.err;
    EXPECT_LT(relay.roundTrips, kPersons / 20);
    ToolRun counted = Psql(location, "SELECT count(*), count(DISTINCT c.value), "
                                     "count(l.value) FROM nnotes.notes n "
                                     "JOIN nnotes.items c ON c.db_id = n.db_id AND "
                                     "c.note_id = n.note_id AND c.name = 'Comment' "
                                     "LEFT JOIN nnotes.items l ON l.db_id = n.db_id AND "
                                     "l.note_id = n.note_id AND l.name = 'LastName' "
                                     "WHERE NOT n.deleted AND n.sequence = 2 AND "
                                     "convert_from(c.value, 'UTF8') LIKE 'Grüße %'");
    EXPECT_EQ(Trimmed(counted.out), "2000|2000|2000") << counted.err;
}

// A schema earlier on the search path that the database's owner set (here
// one with a lock function and a multiplication that take the exact types
// our statements use) captures none of the names the library uses, and
// neither the owner's text encoding nor libpq's (a server name outside
// ASCII is then not found) changes anything: whether the session's
// settings go with the connection's start (no server options of the
// location's own) or in a statement once it runs (the location's own
// options, from the URI or libpq's environment).
TEST_F(Postgres, HostileSessionSettingsCaptureNothing)
{
    std::string database = location.substr(location.rfind('/') + 1);
    ASSERT_EQ(Psql(location,
                   "CREATE SCHEMA evil; CREATE TABLE evil.calls(what text); "
                   "CREATE FUNCTION evil.pg_advisory_xact_lock(integer) RETURNS void LANGUAGE sql "
                   "AS $$INSERT INTO evil.calls VALUES ('lock')$$; "
                   "CREATE FUNCTION evil.times(numeric, integer) RETURNS numeric LANGUAGE sql "
                   "AS $$INSERT INTO evil.calls VALUES ('times'); SELECT 0::numeric$$; "
                   "CREATE OPERATOR evil.* (LEFTARG = numeric, RIGHTARG = integer, "
                   "FUNCTION = evil.times); "
                   "ALTER DATABASE " +
                       database + " SET search_path = evil, public; ALTER DATABASE " + database +
                       " SET client_encoding = 'LATIN1'; ALTER DATABASE " + database +
                       " SET DateStyle = 'SQL, DMY'")
                  .exitCode,
              0);
    const std::string server = "Zürich/Acme";
    Load(location, dir, PersonsCsv(5, "H"), server);
    std::string withOptions = location + (location.find('?') == std::string::npos ? "?" : "&") +
                              "options=-c%20work_mem%3D8MB";
    struct Case {
        const char *how;
        std::string location;
        std::vector<std::string> env;
    } cases[] = {
        {"settings with the start", location, {}},
        {"the URI's own options", withOptions, {}},
        {"PGOPTIONS", location, {"PGOPTIONS=-c search_path=evil,public"}},
        {"PGCLIENTENCODING", location, {"PGCLIENTENCODING=LATIN1"}},
        {"PGDATESTYLE", location, {"PGDATESTYLE=SQL, DMY"}},
    };
    int note = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.how);
        std::vector<std::string> env = c.env;
        env.push_back("NNOTES_DATA=" + c.location);
        std::string name = "CN=Łukasz " + std::to_string(note) + "/O=Acme";
        ToolRun updated = RunTool({SETSSO_PROGRAM, server, std::to_string(note), name}, env);
        EXPECT_EQ(updated.exitCode, 0) << updated.err;
        EXPECT_EQ(Trimmed(Psql(location, "SET client_encoding = 'UTF8'; SELECT "
                                         "convert_from(value, 'UTF8') FROM nnotes.items WHERE "
                                         "name = 'SSOName' AND note_id = " +
                                             std::to_string(note))
                              .out),
                  name);
        note++;
    }
    EXPECT_EQ(Trimmed(Psql(location, "SELECT count(*) FROM evil.calls").out), "0");
    EXPECT_EQ(Trimmed(Psql(location, "SELECT count(*) FROM nnotes.notes WHERE modified < "
                                     "1000000000000000")
                          .out),
              "0");
}

// The location's own server options still hold for the session, from the
// URI and from PGOPTIONS: here read-only transactions, which refuse the
// update and leave the note as it was.
TEST_F(Postgres, TheLocationsOwnServerOptionsHold)
{
    Load(location, dir, PersonsCsv(1, "O"));
    std::string readOnly = location + (location.find('?') == std::string::npos ? "?" : "&") +
                           "options=-c%20default_transaction_read_only%3Don";
    struct Case {
        const char *how;
        std::string location;
        std::vector<std::string> env;
    } cases[] = {
        {"the URI's options", readOnly, {}},
        {"PGOPTIONS", location, {"PGOPTIONS=-c default_transaction_read_only=on"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.how);
        std::vector<std::string> env = c.env;
        env.push_back("NNOTES_DATA=" + c.location);
        ToolRun updated = RunTool({SETSSO_PROGRAM, kServer, "1", "CN=Read Only/O=Acme"}, env);
        EXPECT_NE(updated.exitCode, 0) << updated.err;
    }
    EXPECT_EQ(
        Trimmed(Psql(location, "SELECT count(*) FROM nnotes.items WHERE name = 'SSOName'").out),
        "0");
}

// Opening creates nothing; a schema that is newer or not ours is not a
// directory database.
TEST_F(Postgres, OpeningCreatesNothingAndChecksTheSchemaVersion)
{
    ToolRun empty = Names(location, dir + "/names.cache");
    EXPECT_EQ(empty.exitCode, ERR_NO_DIRECTORY) << empty.err;
    EXPECT_EQ(Trimmed(Psql(location, "SELECT to_regnamespace('nnotes') IS NULL").out), "t");

    Load(location, dir, PersonsCsv(3, "V"));
    ASSERT_EQ(Psql(location, "UPDATE nnotes.version SET version = 2").exitCode, 0);
    ToolRun newer = Names(location, dir + "/names.cache");
    EXPECT_EQ(newer.exitCode, ERR_NOT_DIRECTORY) << newer.err;
    ASSERT_EQ(Psql(location, "DROP TABLE nnotes.version").exitCode, 0);
    ToolRun foreign = Names(location, dir + "/names.cache");
    EXPECT_EQ(foreign.exitCode, ERR_NOT_DIRECTORY) << foreign.err;
    ToolRun create = Dirctl(location, {"create", kServer, "other.nsf"});
    EXPECT_NE(create.err.find("status 32792"), std::string::npos) << create.err;
}

// A directory copied to the server and back gives the same export, the same
// notes with their IDs, versions and times, and IDs that go on where the
// original's did; a copy that fails half-way leaves nothing behind.
TEST_F(Postgres, CopyToTheServerAndBackKeepsIdsAndTimes)
{
    std::string folder = dir + "/sqlite", back = dir + "/back";
    Load(folder, dir, PersonsCsv(2500, "C"));
    ASSERT_EQ(Dirctl(folder, {"delete", kServer, "names.nsf", "2500"}).exitCode, 0);
    ASSERT_EQ(Dirctl(folder, {"set", kServer, "names.nsf", "7", "SSOName", "x/Acme"}).exitCode, 0);
    ToolRun there = Dirctl(folder, {"copy", kServer, "names.nsf", location});
    ASSERT_EQ(there.exitCode, 0) << there.err;
    EXPECT_EQ(there.err,
              "copied 2499 notes of names.nsf on server \"Alpha/Acme\" to " + location + "\n");
    ToolRun again = Dirctl(folder, {"copy", kServer, "names.nsf", location});
    EXPECT_EQ(again.exitCode, 2);
    EXPECT_NE(again.err.find("status 32794"), std::string::npos) << again.err;
    ToolRun home = Dirctl(location, {"copy", kServer, "names.nsf", back});
    ASSERT_EQ(home.exitCode, 0) << home.err;

    for (const char *command : {"export", "list"}) {
        std::string original = Dirctl(folder, {command, kServer, "names.nsf"}).out;
        EXPECT_EQ(Dirctl(location, {command, kServer, "names.nsf"}).out, original) << command;
        EXPECT_EQ(Dirctl(back, {command, kServer, "names.nsf"}).out, original) << command;
    }
    std::string shown = Dirctl(folder, {"show", kServer, "names.nsf", "7"}).out;
    EXPECT_NE(shown.find("Sequence\t2\n"), std::string::npos) << shown;
    EXPECT_EQ(Dirctl(location, {"show", kServer, "names.nsf", "7"}).out, shown);
    EXPECT_EQ(Dirctl(back, {"show", kServer, "names.nsf", "7"}).out, shown);
    for (const std::string &where : {location, back}) {
        WriteFile(dir + "/one.csv", PersonsCsv(1, "New"));
        ASSERT_EQ(Dirctl(where, {"import", kServer, "names.nsf", dir + "/one.csv"}).exitCode, 0);
        std::string list = Dirctl(where, {"list", kServer, "names.nsf"}).out;
        EXPECT_NE(list.find("2501\tPerson\tNew0 Lee\n"), std::string::npos) << where;
    }

    // An item name the server's text cannot hold, on the last note, fails
    // the copy at the end of the source: the server has no such database,
    // not even an empty one.  (An import refuses such a name; dirctl set
    // stores the bytes it is given.)
    std::string odd = dir + "/odd";
    WriteFile(dir + "/odd.csv", PersonsCsv(3000, "O", 1));
    ToolRun created = Dirctl(odd, {"create", "Odd", "names.nsf"});
    ASSERT_EQ(created.exitCode, 0) << created.err;
    ToolRun imported = Dirctl(odd, {"import", "Odd", "names.nsf", dir + "/odd.csv"});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;
    ToolRun set = Dirctl(odd, {"set", "Odd", "names.nsf", "3000", "Bad\xff", "p"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    ToolRun failed = Dirctl(odd, {"copy", "Odd", "names.nsf", location});
    EXPECT_EQ(failed.exitCode, 2);
    EXPECT_NE(failed.err.find("status 8: "), std::string::npos) << failed.err;
    ToolRun left = Dirctl(location, {"list", "Odd", "names.nsf"});
    EXPECT_EQ(left.exitCode, 2) << left.out.size() << " bytes listed";
    EXPECT_NE(left.err.find("status 32789"), std::string::npos) << left.err;
    EXPECT_EQ(Dirctl(location, {"servers"}).out, kServer + "\n");
}

} // namespace
