// Files that are not what the engine wrote: a FIFO, a folder, a schema
// someone altered, note IDs no store of ours can hold.  Each must give its
// status at once; none may block, loop or crash a tool.
#include <sqlite3.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine_fixture.h"
#include "in_child.h"

namespace
{

// Runs SQL on a file with a connection of the test's own; its error, or "".
std::string Sql(const std::string &path, const std::string &sql)
{
    sqlite3 *db = nullptr;
    char *error = nullptr;
    std::string result;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK)
        result = error != nullptr ? error : sqlite3_errmsg(db);
    sqlite3_free(error);
    sqlite3_close(db);
    return result;
}

class HostileFile : public Engine
{
  protected:
    // Alpha/Acme names.nsf with a few persons, closed so that its file is whole.
    std::string Closed()
    {
        DbHandle db = Create();
        for (int i = 0; i < 3; i++)
            Add(db, {{"Form", "Person"}, {"FirstName", "Ann"}, {"LastName", "Lee"}});
        CloseDatabase(db);
        FoldLog(File());
        return File();
    }

    // Puts the database file back as it was, without the log and index the
    // last run left beside it, which belong to the file as it was then.
    void Restore(const std::string &path, const std::string &content)
    {
        WriteFile(path, content);
        remove((path + "-wal").c_str());
        remove((path + "-shm").c_str());
    }

    Status OpenIt()
    {
        DbHandle db = 0;
        Status status = Open("Alpha/Acme", "names.nsf", &db);
        CloseDatabase(db);
        return status;
    }

    static Status Search(DbHandle db)
    {
        return NSFSearch(
            db, 0, nullptr, SEARCH_SUMMARY, NOTE_CLASS_ALL, nullptr,
            [](void *, const SEARCH_MATCH *, const ITEM_TABLE *) -> Status { return NOERROR; },
            nullptr, nullptr);
    }
};

TEST_F(HostileFile, WhatIsNotAPlainFileIsNotADirectoryDatabaseAndNeverBlocks)
{
    std::string path = Closed();
    std::string catalogue = data + "/catalogue.sqlite";
    const Status notDirectory = ERR_NOT_DIRECTORY | STS_SERVER;
    const struct {
        const char *what;
        std::string replaced; // by a FIFO, or by a folder when the name ends in '/'
        bool folder;
    } cases[] = {
        {"a FIFO for the database", path, false},
        {"a folder for the database", path, true},
        {"a FIFO for the database's log", path + "-wal", false},
        {"a FIFO for the catalogue", catalogue, false},
        {"a FIFO for the catalogue's journal", catalogue + "-journal", false},
    };
    for (const auto &c : cases) {
        std::string kept = c.replaced + ".kept";
        rename(c.replaced.c_str(), kept.c_str());
        ASSERT_EQ(c.folder ? mkdir(c.replaced.c_str(), 0700) : mkfifo(c.replaced.c_str(), 0600), 0)
            << c.what;
        EXPECT_EQ(InChild([&] { return OpenIt(); }), Hex(notDirectory)) << c.what;
        if (c.replaced.rfind(catalogue, 0) == 0) {
            EXPECT_EQ(InChild([] { return NnCreateDatabase("Beta", "names.nsf"); }),
                      Hex(notDirectory))
                << c.what;
        }
        c.folder ? rmdir(c.replaced.c_str()) : unlink(c.replaced.c_str());
        rename(kept.c_str(), c.replaced.c_str());
        EXPECT_EQ(OpenIt(), NOERROR) << "after " << c.what;
    }
}

TEST_F(HostileFile, AnAlteredSchemaIsDamageAndNeverRunsForEver)
{
    std::string path = Closed();
    std::string whole = ReadFile(path);
    const std::string endless = "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) ";
    const struct {
        const char *what;
        std::string sql;
    } cases[] = {
        {"notes replaced by a view without end",
         "DROP TABLE notes; CREATE VIEW notes(note_id, class, sequence, modified, deleted) AS " +
             endless + "SELECT n, 1, 1, 0, 0 FROM r"},
        {"items replaced by a view without end",
         "DROP TABLE items; CREATE VIEW items(note_id, seq, summary, type, name, value) AS " +
             endless + "SELECT 1, n, 1, 1280, 'Form', 'Person' FROM r"},
        {"a trigger on notes",
         "CREATE TRIGGER t AFTER UPDATE ON notes BEGIN DELETE FROM items; END"},
        {"an index of someone else's", "CREATE INDEX by_name ON items(name)"},
        {"a table of someone else's", "CREATE TABLE extra(x)"},
        {"notes made again with other columns",
         "DROP TABLE notes; CREATE TABLE notes(note_id INTEGER PRIMARY KEY, class, sequence, "
         "modified, deleted, extra)"},
    };
    for (const auto &c : cases) {
        Restore(path, whole);
        ASSERT_EQ(Sql(path, c.sql), "") << c.what;
        EXPECT_EQ(InChild([&] { return OpenIt(); }), Hex(ERR_DB_DAMAGED | STS_SERVER)) << c.what;
    }
    Restore(path, whole);
    EXPECT_EQ(OpenIt(), NOERROR) << "the file as it was";

    // The catalogue likewise: it is not ours, and nothing of it runs.
    ASSERT_EQ(
        Sql(data + "/catalogue.sqlite",
            "DROP TABLE databases; CREATE VIEW databases(database_id, server_id, file_name, store, "
            "created) AS " +
                endless + "SELECT n, 1, 'names.nsf', 'db-000001.sqlite', 0 FROM r"),
        "");
    EXPECT_EQ(InChild([&] { return OpenIt(); }), Hex(ERR_DATA_DIRECTORY | STS_SERVER));
    EXPECT_EQ(InChild([] { return NnCreateDatabase("Beta", "names.nsf"); }),
              Hex(ERR_DATA_DIRECTORY | STS_SERVER));
}

TEST_F(HostileFile, NoteIdsOutsideOneToTwoToThe31AreDamage)
{
    std::string path = Closed();
    std::string whole = ReadFile(path);
    const int64_t ids[] = {0,
                           -1,
                           int64_t(1) << 31,
                           (int64_t(1) << 32) + 1, // would read as note 1
                           int64_t(1) << 40,
                           INT64_MIN,
                           INT64_MAX};
    for (int64_t id : ids)
        for (const char *table : {"notes", "items"}) {
            std::string row = std::string(table) == "notes"
                                  ? "INSERT INTO notes VALUES(" + std::to_string(id) +
                                        ", 1, 1, 1, 0, X'04000000')"
                                  : "INSERT INTO items VALUES(" + std::to_string(id) +
                                        ", 1, 1, 1280, 'Form', 'Person')";
            // Found by the open...
            Restore(path, whole);
            ASSERT_EQ(Sql(path, row), "");
            EXPECT_EQ(InChild([&] { return OpenIt(); }), Hex(ERR_DB_DAMAGED | STS_SERVER))
                << id << " in " << table;
            // ...or by the search, when the row came after the open.
            Restore(path, whole);
            EXPECT_EQ(InChild([&] {
                          DbHandle db = 0;
                          Status status = Open("Alpha/Acme", "names.nsf", &db);
                          if (status != NOERROR)
                              return status;
                          return Sql(path, row).empty() ? Search(db) : Status(1);
                      }),
                      std::string(table) == "notes" ? Hex(ERR_DB_DAMAGED | STS_SERVER)
                                                    : Hex(NOERROR))
                << id << " in " << table << ", searched";
        }
}

TEST_F(HostileFile, NotesFarApartAreAllDeliveredOnceInOrder)
{
    // Wide enough for the workers, with the IDs at both ends of the range and
    // a few clusters between: the work follows the notes, not the span.
    std::string path = Closed();
    std::vector<int64_t> expected = {1, 2, 3};
    std::string sql = "BEGIN;";
    for (int64_t base : {int64_t(1) << 20, int64_t(1) << 30, (int64_t(1) << 31) - 400})
        for (int64_t i = 0; i < 400; i++) {
            expected.push_back(base + i);
            sql += "INSERT INTO notes VALUES(" + std::to_string(base + i) +
                   ", 1, 1, 1, 0, X'04000000');";
        }
    ASSERT_EQ(Sql(path, sql + "COMMIT"), "");
    DbHandle db = 0;
    ASSERT_EQ(Open("Alpha/Acme", "names.nsf", &db), NOERROR);
    std::vector<int64_t> seen;
    Status status = NSFSearch(
        db, 0, nullptr, SEARCH_SUMMARY, NOTE_CLASS_ALL, nullptr,
        [](void *p, const SEARCH_MATCH *m, const ITEM_TABLE *) -> Status {
            static_cast<std::vector<int64_t> *>(p)->push_back(m->noteId);
            return NOERROR;
        },
        &seen, nullptr);
    EXPECT_EQ(status, NOERROR) << Hex(status);
    EXPECT_EQ(seen, expected);
}

} // namespace
