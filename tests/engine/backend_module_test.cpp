// The PostgreSQL backend as a module of its own: libnnotes.so links no
// libpq, finds the module beside itself wherever it is installed, and
// refuses a server location clearly when the module is missing, is no
// module, or comes from another build: status 60, never a crash and never a
// folder called "postgresql:".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtool.h"

namespace
{

const std::string kLocation = "postgresql://ann@127.0.0.1:1/directory?connect_timeout=1";
const std::string kRefused = "dirctl: cannot list the servers: status 60: PostgreSQL support is "
                             "not installed (libnnotes-postgres.so not found";

/* The shared objects a file needs, as readelf lists them. */
std::string Needed(const std::string &file)
{
    ToolRun run = RunTool({"/usr/bin/readelf", "-d", file});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::string needed;
    for (size_t at = 0; (at = run.out.find("(NEEDED)", at)) != std::string::npos; at++)
        needed += run.out.substr(at, run.out.find('\n', at) - at) + "\n";
    return needed;
}

/* `dirctl servers` on the server location, in an empty working folder that
 * must stay empty. */
ToolRun ListServersIn(const std::string &folder, const std::vector<std::string> &env)
{
    std::vector<std::string> all = {"NNOTES_DATA=" + kLocation};
    all.insert(all.end(), env.begin(), env.end());
    ToolRun run =
        RunTool({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" servers", folder, DIRCTL}, all);
    ToolRun ls = RunTool({"/bin/ls", "-A", folder});
    EXPECT_EQ(ls.out, "") << "left in the working folder";
    return run;
}

TEST(PostgresModule, OnlyTheModuleLinksLibpq)
{
    EXPECT_EQ(Needed(NNOTES_LIBRARY).find("libpq"), std::string::npos) << Needed(NNOTES_LIBRARY);
    EXPECT_NE(Needed(POSTGRES_MODULE).find("[libpq.so"), std::string::npos);
}

// SQLite is linked in: a short run binds none of libsqlite3.so's symbols.
TEST(PostgresModule, TheLibraryLoadsNoSharedSqlite)
{
    if (!SQLITE_LINKED_IN)
        GTEST_SKIP() << "built with SSODIR_SQLITE_LINKED_IN=OFF";
    EXPECT_EQ(Needed(NNOTES_LIBRARY).find("libsqlite3"), std::string::npos)
        << Needed(NNOTES_LIBRARY);
}

TEST(PostgresModule, AModuleThatCannotServeIsRefusedWithItsOwnStatus)
{
    const std::string dir = MakeTempDir();
    WriteFile(dir + "/text.so", "not a module\n");
    struct Case {
        const char *what;
        std::string module;
    } cases[] = {
        {"a path that leads nowhere", dir + "/nowhere/libnnotes-postgres.so"},
        {"a file that is no shared object", dir + "/text.so"},
        {"a shared object without the entry point", NNOTES_LIBRARY},
        {"a module of another interface", FOREIGN_INTERFACE_MODULE},
        {"a module of another version", FOREIGN_VERSION_MODULE},
    };
    for (const Case &c : cases) {
        const std::string work = MakeTempDir();
        ToolRun run = ListServersIn(work, {"NNOTES_POSTGRES_MODULE=" + c.module});
        EXPECT_EQ(run.exitCode, 2) << c.what << ": " << run.err;
        EXPECT_EQ(run.err.rfind(kRefused, 0), 0u) << c.what << ": " << run.err;
    }
    // A FIFO is refused at once: should the load wait on it, a writer
    // turns up after a while and lets it go on, so that the fault fails
    // the test instead of hanging it.
    const std::string fifo = dir + "/fifo-module.so";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> done{false}, rescued{false};
    std::thread rescue([&] {
        for (int i = 0; i < 100 && !done; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (done)
            return;
        rescued = true;
        int fd = open(fifo.c_str(), O_WRONLY);
        if (fd >= 0)
            close(fd);
    });
    ToolRun run = ListServersIn(MakeTempDir(), {"NNOTES_POSTGRES_MODULE=" + fifo});
    done = true;
    rescue.join();
    EXPECT_FALSE(rescued) << "the load waited on a FIFO";
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_EQ(run.err.rfind(kRefused, 0), 0u) << run.err;
    // names says the same in its own words.
    ToolRun names =
        RunTool({NAMES_PROGRAM, "Zürich/Acme", dir + "/cache"},
                {"NNOTES_DATA=" + kLocation, "NNOTES_POSTGRES_MODULE=" + dir + "/nowhere.so"});
    EXPECT_NE(names.err.find("rc 60: PostgreSQL support is not installed (libnnotes-postgres.so"),
              std::string::npos)
        << names.err;
}

TEST(PostgresModule, IsFoundBesideTheLibraryWhereverItIsInstalled)
{
    // A moved install: the library alone in a folder of its own, then the
    // module beside it.  Port 1 refuses at once: status 50 shows that the
    // module was loaded and tried the server.
    const std::string lib = MakeTempDir();
    ASSERT_EQ(RunTool({"/bin/cp", NNOTES_LIBRARY, lib + "/libnnotes.so.1"}).exitCode, 0);
    const std::vector<std::string> env = {"LD_LIBRARY_PATH=" + lib};
    ToolRun alone = ListServersIn(MakeTempDir(), env);
    EXPECT_EQ(alone.err.rfind(kRefused, 0), 0u) << alone.err;

    ASSERT_EQ(RunTool({"/bin/cp", POSTGRES_MODULE, lib + "/libnnotes-postgres.so"}).exitCode, 0);
    ToolRun beside = ListServersIn(MakeTempDir(), env);
    EXPECT_EQ(beside.exitCode, 2);
    EXPECT_NE(beside.err.find("status 49202: The database server cannot be reached"),
              std::string::npos)
        << beside.err;
}

} // namespace
