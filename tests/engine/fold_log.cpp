// FoldLog, for the tests that look at a database file on its own.
#include <sqlite3.h>

#include "engine_fixture.h"

void FoldLog(const std::string &path)
{
    sqlite3 *s = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &s), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(s, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(s);
    std::string log = ReadFile(path + "-wal");
    EXPECT_TRUE(log.empty() || log == "<missing>") << "the log still holds pages";
}
