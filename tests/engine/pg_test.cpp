// What only a directory on a PostgreSQL server has: several machines writing
// at once, a hot standby serving the name cache, a server that goes away in
// the middle of a search or cannot be reached, logins, and a schema that is
// not ours.  The tools run as child processes; the servers that a test stops
// or replicates are its own, started with scripts/pg.sh.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "backend.h"
#include "nnotes.h"
#include "runtool.h"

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

// Creates names.nsf on kServer and imports the CSV.
void Load(const std::string &location, const std::string &dir, const std::string &csv)
{
    ToolRun created = Dirctl(location, {"create", kServer, "names.nsf"});
    ASSERT_EQ(created.exitCode, 0) << created.err;
    WriteFile(dir + "/load.csv", csv);
    ToolRun imported = Dirctl(location, {"import", kServer, "names.nsf", dir + "/load.csv"});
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

    ToolRun Halt()
    {
        return RunTool({"/bin/bash", Script(), "halt", dir_});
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
    ToolRun run;
    std::thread names([&] { run = Names(server.uri, fifo); });
    int fd = open(fifo.c_str(), O_RDONLY);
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
    for (int i = 0; i < 100 && !held; i++) {
        held = Trimmed(Psql(location, "SELECT count(*) FROM pg_stat_activity WHERE "
                                      "query LIKE 'BEGIN; SELECT 1 FROM nnotes.databases%'")
                           .out) == "1";
        if (!held)
            usleep(20000);
    }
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

// A port where nothing listens fails at once, and one where something
// accepts but never answers fails within the default connect timeout, both
// with the status that says the server cannot be reached.
TEST_F(Postgres, UnreachableServerFailsWithinTheTimeout)
{
    int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(silent, 8), 0);
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const std::string uris[] = {
        "postgresql://nnotes@127.0.0.1:1/postgres",
        "postgresql://nnotes@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/postgres",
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

// Opening creates nothing; a schema that is newer or not ours is not a
// directory database.
TEST_F(Postgres, OpeningCreatesNothingAndChecksTheSchemaVersion)
{
    ToolRun empty = Names(location, dir + "/names.cache");
    EXPECT_EQ(empty.exitCode, ERR_UNKNOWN_SERVER) << empty.err;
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

    // An item name the server's text cannot hold fails the copy at the end
    // of the source: the server has no such database, not even an empty one.
    std::string odd = dir + "/odd";
    WriteFile(dir + "/odd.csv",
              "Form,FirstName,LastName,Bad\xff\n" + PersonsCsv(3000, "O", 1).substr(32));
    ToolRun created = Dirctl(odd, {"create", "Odd", "names.nsf"});
    ASSERT_EQ(created.exitCode, 0) << created.err;
    ToolRun imported = Dirctl(odd, {"import", "Odd", "names.nsf", dir + "/odd.csv"});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;
    ToolRun failed = Dirctl(odd, {"copy", "Odd", "names.nsf", location});
    EXPECT_EQ(failed.exitCode, 2);
    EXPECT_NE(failed.err.find("status 8: "), std::string::npos) << failed.err;
    ToolRun left = Dirctl(location, {"list", "Odd", "names.nsf"});
    EXPECT_EQ(left.exitCode, 2) << left.out.size() << " bytes listed";
    EXPECT_NE(left.err.find("status 32789"), std::string::npos) << left.err;
    EXPECT_EQ(Dirctl(location, {"servers"}).out, kServer + "\n");
}

} // namespace
