// names run as a child process against the real directory engine: a small
// directory is made with dirctl in a fresh data folder, and the cache file
// names writes from it is checked byte for byte.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtool.h"
#include "test_location.h"

namespace
{

const std::string kNames = NAMES_PROGRAM;
const std::string kDirctl = DIRCTL_PROGRAM;
const std::string kServer = "Alpha/Acme";

// A fresh data location of the backend of this run, and a folder for the
// test's files, removed again afterwards.
struct DataFolder {
    TestData where{PostgresRun()};
    std::string dir = where.Dir();
    std::string env = "NNOTES_DATA=" + where.Location();
};

// One document of the fixture: its CSV row and the name names should write
// for it, or none when the document gives no line.
struct Row {
    std::string csv;
    std::optional<std::string> name;
    bool document = true; // false: a note of another class, which dirctl list leaves out
};

const std::string kHeader = "Form,FirstName,MiddleInitial,LastName,$Class\r\n";

// An unquoted empty field leaves the item out; "" stores the empty text.
const std::vector<Row> &Fixture()
{
    static const std::vector<Row> rows = {
        {"Person,Ann,,Lee,", "Ann Lee"},
        {"person,Ann,,Lee,", std::nullopt},
        {"PERSON,Ann,,Lee,", std::nullopt},
        {"\" Person\",Ann,,Lee,", std::nullopt},
        {"\"Person \",Ann,,Lee,", std::nullopt},
        {"Group,Ann,,Lee,", std::nullopt},
        {"\"\",Ann,,Lee,", std::nullopt},
        {"Person,\"  Ann  \",,\" Lee\",", "Ann Lee"},
        {"Person,\"Mary  Ann\",B,\"Van   der  Berg\",", "Mary Ann B Van der Berg"},
        {"Person,\"\",\"\",\"\",", ""},
        {"Person,\"   \",,Lee,", "Lee"},
        {"Person,\"\",\"  \",Lee,", "Lee"},
        {"Person,,B,Lee,", std::nullopt},
        {"Person,Ann,B,,", std::nullopt},
        {"Person,\"\tAnn\",\"B\t\",\"Lee\t \t\",", "\tAnn B Lee"},
        {"Person,\"Ann\r\nMarie\",,\"Lee\nSmith\",", "Ann Marie Lee Smith"},
        {"Person,\"\nAnn\",\"\r\",Lee,", "Ann Lee"},
        {"Person,Ren\xC3\xA9"
         "e,,\"M\xC3\xBCller, Jr.\",",
         "Ren\xC3\xA9"
         "e M\xC3\xBCller, Jr."},
        {"Person," + std::string(130, 'a') + ",,Lee,", std::string(127, 'a') + " Lee"},
        {"Person,Ann,,Lee,", "Ann Lee"},
        {"Person,Ann,,Lee,4", std::nullopt, false},
    };
    return rows;
}

std::string Line(long id, const std::string &name)
{
    char field[16];
    snprintf(field, sizeof field, "%12ld", id);
    return std::string(field) + " " + name + "\r\n";
}

ToolRun Dirctl(const DataFolder &d, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {kDirctl};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv, {d.env});
}

// The note IDs of the documents, in the order dirctl lists them.
std::vector<long> NoteIds(const DataFolder &d)
{
    ToolRun list = Dirctl(d, {"list", kServer, "names.nsf"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    std::vector<long> ids;
    for (size_t at = 0; at < list.out.size();) {
        size_t end = list.out.find('\n', at);
        if (end == std::string::npos)
            end = list.out.size();
        ids.push_back(strtol(list.out.c_str() + at, nullptr, 10));
        at = end + 1;
    }
    return ids;
}

TEST(NamesEngine, WritesTheCacheOfASmallDirectory)
{
    SKIP_WITHOUT_TEST_SERVER();
    DataFolder d;
    std::string csv = kHeader;
    for (const Row &row : Fixture())
        csv += row.csv + "\r\n";
    WriteFile(d.dir + "/fixture.csv", csv);
    ToolRun create = Dirctl(d, {"create", kServer, "names.nsf"});
    ASSERT_EQ(create.exitCode, 0) << create.err;
    ToolRun import = Dirctl(d, {"import", kServer, "names.nsf", d.dir + "/fixture.csv"});
    ASSERT_EQ(import.exitCode, 0) << import.err;

    std::vector<long> ids = NoteIds(d);
    std::string expected;
    size_t next = 0;
    for (const Row &row : Fixture()) {
        if (!row.document)
            continue;
        ASSERT_LT(next, ids.size());
        long id = ids[next++];
        if (row.name)
            expected += Line(id, *row.name);
    }
    ASSERT_EQ(next, ids.size());

    const std::string cache = d.dir + "/names.cache";
    WriteFile(cache, "           1 Old Entry\r\n");
    ToolRun run = RunTool({kNames, kServer, cache}, {d.env});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(ReadFile(cache), expected);
}

struct OpenFailure {
    std::string server;
    std::string err;
    int exitCode;
};

TEST(NamesEngine, ServerOrDatabaseThatDoesNotExist)
{
    SKIP_WITHOUT_TEST_SERVER();
    DataFolder d;
    ASSERT_EQ(Dirctl(d, {"create", kServer, "names.nsf"}).exitCode, 0);
    ASSERT_EQ(Dirctl(d, {"create", "Beta/Acme", "other.nsf"}).exitCode, 0);
    const OpenFailure cases[] = {
        {"Nowhere/Acme",
         "NSFDbOpenExtended rc 32789: Unknown server: no directory server of that name\n"
         "Directory error 21, probably with server name Nowhere/Acme\n",
         21},
        {"Beta/Acme",
         "NSFDbOpenExtended rc 32790: The database does not exist on that server\n"
         "Directory error 22, probably with server name Beta/Acme\n",
         22},
        // The path cannot be built: the open of the path left empty says why.
        {std::string(300, 's'),
         "NSFDbOpenExtended rc 6: The network path is longer than 255 bytes\n"
         "Directory error 6, probably with server name " +
             std::string(300, 's') + "\n",
         6},
        {std::string(245, 's'),
         "NSFDbOpenExtended rc 6: The network path is longer than 255 bytes\n"
         "Directory error 6, probably with server name " +
             std::string(245, 's') + "\n",
         6},
        {"Alpha!", // no server name ends in '!'
         "NSFDbOpenExtended rc 8: An argument is missing or not valid\n"
         "Directory error 8, probably with server name Alpha!\n",
         8},
    };
    for (const OpenFailure &c : cases) {
        SCOPED_TRACE(c.server.substr(0, 20));
        const std::string cache = d.dir + "/names.cache";
        WriteFile(cache, "           1 Old Entry\r\n");
        ToolRun run = RunTool({kNames, c.server, cache}, {d.env});
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(ReadFile(cache), "");
    }
}

} // namespace
