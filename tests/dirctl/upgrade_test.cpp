// A data folder made by the previous version of the library (fixtures/v1:
// the sample directory, one SSOName set, note 3 deleted, and the cache that
// version's names wrote from it): the tools refuse it without touching it
// until dirctl upgrade brings it up to date, and then give the same cache.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "nnotes.h"
#include "runtool.h"

void RemoveTree(const std::string &path);

namespace
{

const std::string kServer = "Alpha/Acme";

class Upgrade : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        data = MakeTempDir();
        ASSERT_FALSE(data.empty());
        for (const char *name : {"catalogue.sqlite", "db-000001.sqlite"})
            WriteFile(data + "/" + name, ReadFile(std::string(FIXTURES) + "/v1/" + name));
        db = data + "/db-000001.sqlite";
    }
    void TearDown() override
    {
        RemoveTree(data);
    }

    ToolRun Run(const std::string &program, std::vector<std::string> args)
    {
        args.insert(args.begin(), program);
        return RunTool(args, {"NNOTES_DATA=" + data});
    }
    ToolRun Names()
    {
        return Run(std::string(BUILD_DIR) + "/names/names", {kServer, data + "/names.cache"});
    }
    ToolRun Dirctl(std::vector<std::string> args)
    {
        return Run(DIRCTL, std::move(args));
    }

    // Runs SQL on the database file with the sqlite3 library itself.
    void Sql(const char *sql)
    {
        sqlite3 *s = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &s), SQLITE_OK);
        char *error = nullptr;
        EXPECT_EQ(sqlite3_exec(s, sql, nullptr, nullptr, &error), SQLITE_OK) << error;
        sqlite3_free(error);
        sqlite3_close(s);
    }

    std::string data, db;
};

TEST_F(Upgrade, AnOldFileIsRefusedUntouchedThenUpgradedToTheSameCache)
{
    std::string before = ReadFile(db);
    ToolRun names = Names();
    EXPECT_EQ(names.exitCode, ERR_DB_NEEDS_UPGRADE);
    EXPECT_NE(names.err.find("dirctl upgrade"), std::string::npos) << names.err;
    EXPECT_EQ(ReadFile(db), before) << "opening an old file changed it";

    ToolRun upgrade = Dirctl({"upgrade", kServer, "names.nsf"});
    EXPECT_EQ(upgrade.exitCode, 0) << upgrade.err;
    EXPECT_EQ(upgrade.err, "upgraded names.nsf on server \"Alpha/Acme\"\n");
    names = Names();
    EXPECT_EQ(names.exitCode, 0) << names.err;
    EXPECT_EQ(ReadFile(data + "/names.cache"), ReadFile(std::string(FIXTURES) + "/v1/names.cache"));

    upgrade = Dirctl({"upgrade", kServer, "names.nsf"});
    EXPECT_EQ(upgrade.exitCode, 0);
    EXPECT_EQ(upgrade.err, "names.nsf on server \"Alpha/Acme\" is up to date\n");
    ToolRun setsso = Run(std::string(BUILD_DIR) + "/setsso/setsso", {kServer, "4", "CN=Peter"});
    EXPECT_EQ(setsso.exitCode, 0) << setsso.err;
    EXPECT_EQ(Dirctl({"get", kServer, "names.nsf", "4", "SSOName"}).out, "CN=Peter\n");
}

TEST_F(Upgrade, ANoteTheOldVersionTrimmedIsReportedUntilItIsMended)
{
    // Summary items too large for one summary buffer, as the old version
    // stored them (it left the last one out of every search).
    Sql("INSERT INTO notes VALUES(40, 1, 1, 1, 0);"
        "INSERT INTO items VALUES(40, 1, 1, 1280, 'Form', 'Person'),"
        "(40, 2, 1, 1280, 'FirstName', 'Big'), (40, 3, 1, 1280, 'LastName', 'Note'),"
        "(40, 4, 1, 1280, 'A', printf('%.30000c', 'a')),"
        "(40, 5, 1, 1280, 'B', printf('%.30000c', 'b')),"
        "(40, 6, 1, 1280, 'C', printf('%.30000c', 'c'));");
    ASSERT_EQ(Dirctl({"upgrade", kServer, "names.nsf"}).exitCode, 0);
    ToolRun names = Names();
    EXPECT_EQ(names.exitCode, ERR_SUMMARY_TOO_LARGE) << names.err;

    ToolRun unset = Dirctl({"unset", kServer, "names.nsf", "40", "C"});
    EXPECT_EQ(unset.exitCode, 0) << unset.err;
    names = Names();
    EXPECT_EQ(names.exitCode, 0) << names.err;
    EXPECT_NE(ReadFile(data + "/names.cache").find("          40 Big Note\r\n"), std::string::npos);
}

TEST_F(Upgrade, AFileWithoutTheStampIndexIsServedUntilTheUpgradeAddsIt)
{
    ASSERT_EQ(Dirctl({"upgrade", kServer, "names.nsf"}).exitCode, 0);
    auto version = [&] {
        sqlite3 *s = nullptr;
        EXPECT_EQ(sqlite3_open(db.c_str(), &s), SQLITE_OK);
        sqlite3_stmt *st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(s, "PRAGMA user_version", -1, &st, nullptr), SQLITE_OK);
        int v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
        sqlite3_finalize(st);
        sqlite3_close(s);
        return v;
    };
    EXPECT_EQ(version(), 3);
    // As the version before the stamp index left a file: it opens as it is.
    Sql("DROP INDEX notes_modified; PRAGMA user_version=2;");
    ToolRun names = Names();
    EXPECT_EQ(names.exitCode, 0) << names.err;
    EXPECT_EQ(ReadFile(data + "/names.cache"), ReadFile(std::string(FIXTURES) + "/v1/names.cache"));
    EXPECT_EQ(version(), 2);

    ToolRun upgrade = Dirctl({"upgrade", kServer, "names.nsf"});
    EXPECT_EQ(upgrade.exitCode, 0) << upgrade.err;
    EXPECT_EQ(upgrade.err, "upgraded names.nsf on server \"Alpha/Acme\"\n");
    EXPECT_EQ(version(), 3);
    EXPECT_EQ(Names().exitCode, 0);

    // An index of someone else's on a file of either version is not ours.
    Sql("DROP INDEX notes_modified; CREATE INDEX notes_modified ON notes(sequence);"
        "PRAGMA user_version=3;");
    EXPECT_EQ(Names().exitCode, ERR_DB_DAMAGED);
}

TEST_F(Upgrade, AnOldFileThatIsNotExactlyOursIsLeftAsItWas)
{
    // A trigger of someone else's would run inside the upgrade's own work:
    // only the tables an earlier version made are upgraded.
    Sql("CREATE TRIGGER stop_upgrade BEFORE UPDATE OF summary ON notes "
        "WHEN new.note_id = 20 BEGIN SELECT RAISE(ABORT, 'no'); END;");
    ToolRun upgrade = Dirctl({"upgrade", kServer, "names.nsf"});
    EXPECT_EQ(upgrade.exitCode, 2) << upgrade.err;
    EXPECT_NE(upgrade.err.find("damaged"), std::string::npos) << upgrade.err;
    sqlite3 *s = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &s), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(s, "PRAGMA user_version", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    sqlite3_finalize(st);
    ASSERT_EQ(
        sqlite3_prepare_v2(s, "SELECT count(*) FROM pragma_table_info('notes')", -1, &st, nullptr),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 5) << "the new column was kept";
    sqlite3_finalize(st);
    sqlite3_close(s);
    EXPECT_EQ(Names().exitCode, ERR_DB_DAMAGED);
}

} // namespace
