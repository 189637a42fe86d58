// The data location a test runs on: a fresh folder (SQLite) or a fresh
// database on the PostgreSQL test server that scripts/pg.sh started
// (SSODIR_PG_URI).  Tests that run on both backends take the backend as
// their parameter, or from SSODIR_TEST_BACKEND=postgres when ctest runs the
// same suite a second time.
#ifndef SSODIR_TESTS_TEST_LOCATION_H
#define SSODIR_TESTS_TEST_LOCATION_H

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "runtool.h"

// The PostgreSQL server of the tests (its "postgres" database), or null.
inline const char *TestServerUri()
{
    const char *uri = getenv("SSODIR_PG_URI");
    return uri != nullptr && uri[0] != '\0' ? uri : nullptr;
}

inline const char *kNoTestServer = "no PostgreSQL test server: scripts/test.sh starts one "
                                   "when postgresql-15 is installed (SSODIR_PG_URI)";

// True when ctest runs this suite on PostgreSQL.
inline bool PostgresRun()
{
    const char *backend = getenv("SSODIR_TEST_BACKEND");
    return backend != nullptr && std::string(backend) == "postgres";
}

// Skips a test of a PostgreSQL run when there is no test server.
#define SKIP_WITHOUT_TEST_SERVER()                                                                 \
    if (PostgresRun() && TestServerUri() == nullptr)                                               \
    GTEST_SKIP() << kNoTestServer

// A program of the PostgreSQL 15 package.
inline std::string PgProgram(const char *name)
{
    return std::string("/usr/lib/postgresql/15/bin/") + name;
}

// Runs SQL with psql on `uri`; rows come one a line, fields split by '|'.
inline ToolRun Psql(const std::string &uri, const std::string &sql)
{
    return RunTool(
        {PgProgram("psql"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", uri, "-c", sql});
}

// `uri` with its database name replaced.
inline std::string WithDatabase(const std::string &uri, const std::string &database)
{
    size_t slash = uri.find('/', uri.find("://") + 3);
    size_t query = uri.find('?');
    std::string rest = query == std::string::npos ? "" : uri.substr(query);
    return uri.substr(0, slash) + "/" + database + rest;
}

// A data location made for one test and removed after it.
class TestData
{
  public:
    explicit TestData(bool postgres) : dir_(MakeTempDir())
    {
        if (!postgres) {
            location_ = dir_ + "/data";
            return;
        }
        const char *server = TestServerUri();
        if (server == nullptr)
            return;
        static std::atomic<int> counter{0};
        database_ = "t" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
                    std::to_string(rand() % 100000);
        ToolRun made = Psql(server, "CREATE DATABASE " + database_ + " TEMPLATE template0");
        if (made.exitCode == 0)
            location_ = WithDatabase(server, database_);
        else
            error_ = made.err;
    }
    ~TestData()
    {
        if (!database_.empty() && TestServerUri() != nullptr)
            Psql(TestServerUri(), "DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
        std::filesystem::remove_all(dir_);
    }
    TestData(const TestData &) = delete;
    TestData &operator=(const TestData &) = delete;

    // NNOTES_DATA; empty when no database could be made (see Error()).
    const std::string &Location() const
    {
        return location_;
    }
    // A folder of the test's own, for the files it writes.
    const std::string &Dir() const
    {
        return dir_;
    }
    const std::string &Error() const
    {
        return error_;
    }

  private:
    std::string dir_, location_, database_, error_;
};

#endif
