// The catalogue calls of nnotes_admin.h: listing servers and databases,
// dropping a database, and the data directory in effect.
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace
{

Status Collect(void *param, const char *name)
{
    static_cast<std::vector<std::string> *>(param)->push_back(name);
    return NOERROR;
}

Status StopAtSecond(void *param, const char *)
{
    return ++*static_cast<int *>(param) == 2 ? ERR_ITEM_MISSING : NOERROR;
}

using CatalogueAdmin = Engine;

TEST_F(CatalogueAdmin, NothingCreatedYetListsNoServer)
{
    // No catalogue at all, or the empty one that a first creation (or copy)
    // into the folder leaves when it is killed before it commits.
    for (bool emptyCatalogue : {false, true}) {
        if (emptyCatalogue)
            WriteFile(data + "/catalogue.sqlite", "");
        std::vector<std::string> names;
        EXPECT_EQ(NnListServers(Collect, &names), NOERROR) << emptyCatalogue;
        EXPECT_TRUE(names.empty());
        EXPECT_EQ(NnListDatabases("Alpha", Collect, &names), ERR_UNKNOWN_SERVER | STS_SERVER)
            << emptyCatalogue;
        EXPECT_EQ(NnDropDatabase("Alpha", "names.nsf"), ERR_UNKNOWN_SERVER | STS_SERVER)
            << emptyCatalogue;
    }
}

TEST_F(CatalogueAdmin, ArgumentsAndTheCallbacksStatus)
{
    CloseDatabase(Create("Alpha", "a.nsf"));
    CloseDatabase(Create("Beta", "b.nsf"));
    EXPECT_EQ(NnListServers(nullptr, nullptr), ERR_BAD_ARGUMENT);
    EXPECT_EQ(NnListDatabases(nullptr, Collect, nullptr), ERR_BAD_ARGUMENT);
    EXPECT_EQ(NnListDatabases("A!!B", Collect, nullptr), ERR_BAD_ARGUMENT);
    EXPECT_EQ(NnDropDatabase("Alpha", nullptr), ERR_BAD_ARGUMENT);
    EXPECT_EQ(NnDropDatabase("Alpha", ""), ERR_BAD_ARGUMENT);
    EXPECT_EQ(NnDropDatabase(std::string(300, 'a').c_str(), "a.nsf"), ERR_PATH_TOO_LONG);
    int calls = 0;
    EXPECT_EQ(NnListServers(StopAtSecond, &calls), ERR_ITEM_MISSING);
    EXPECT_EQ(calls, 2);
    char path[64];
    int source = 0;
    EXPECT_EQ(NnDataDirectoryInfo(path, 4, &source), ERR_BAD_ARGUMENT);
    EXPECT_EQ(NnDataDirectoryInfo(nullptr, 64, &source), ERR_BAD_ARGUMENT);
}

TEST_F(CatalogueAdmin, DropLeavesTheOtherDatabasesAsTheyWere)
{
    DbHandle keep = Create("Alpha", "keep.nsf");
    NoteId id = Add(keep, {{"Form", "Person"}, {"LastName", "Lee"}});
    CloseDatabase(Create("Alpha", "drop.nsf"));
    std::string dropped = File("Alpha", "drop.nsf");
    ASSERT_EQ(NnDropDatabase("alpha", "DROP.NSF"), NOERROR);
    EXPECT_FALSE(FileExists(dropped));
    EXPECT_FALSE(FileExists(dropped + "-wal"));
    DbHandle db = 0;
    EXPECT_EQ(Open("Alpha", "drop.nsf", &db), ERR_NO_SUCH_DATABASE | STS_SERVER);
    EXPECT_EQ(Value(keep, id, "LastName"), "Lee");
    std::vector<std::string> files;
    EXPECT_EQ(NnListDatabases("Alpha", Collect, &files), NOERROR);
    EXPECT_EQ(files, std::vector<std::string>{"keep.nsf"});
    CloseDatabase(keep);

    // Not initialised: every catalogue call says so.
    NotesTerminate();
    EXPECT_EQ(NnListServers(Collect, &files), ERR_NOT_INITIALISED);
    EXPECT_EQ(NnDropDatabase("Alpha", "keep.nsf"), ERR_NOT_INITIALISED);
    char path[64];
    int source = 0;
    EXPECT_EQ(NnDataDirectoryInfo(path, sizeof path, &source), ERR_NOT_INITIALISED);
    ASSERT_EQ(NotesInitExtended(0, nullptr), NOERROR);
}

TEST_F(CatalogueAdmin, APostgresLocationIsShownWithoutItsPassword)
{
    NotesTerminate();
    setenv("NNOTES_DATA", "postgresql://ann:secret@127.0.0.1:1/directory", 1);
    ASSERT_EQ(NotesInitExtended(0, nullptr), NOERROR);
    char path[128];
    int source = 0;
    EXPECT_EQ(NnDataDirectoryInfo(path, sizeof path, &source), NOERROR);
    EXPECT_STREQ(path, "postgresql://ann@127.0.0.1:1/directory");
    EXPECT_EQ(source, NN_DATA_FROM_SETTING);
    // Nothing listens on port 1: every catalogue call says so.
    std::vector<std::string> names;
    EXPECT_EQ(NnListServers(Collect, &names) & ERR_MASK, ERR_SERVER_UNREACHABLE);
    EXPECT_EQ(NnListDatabases("Alpha", Collect, &names) & ERR_MASK, ERR_SERVER_UNREACHABLE);
    EXPECT_EQ(NnDropDatabase("Alpha", "names.nsf") & ERR_MASK, ERR_SERVER_UNREACHABLE);
    NotesTerminate();
    setenv("NNOTES_DATA", data.c_str(), 1);
    ASSERT_EQ(NotesInitExtended(0, nullptr), NOERROR);
}

} // namespace
