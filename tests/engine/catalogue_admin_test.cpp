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
    // A drop names a wrong server before a pair too long; a create the other way round.
    const std::string wrongAndLong = "A!!" + std::string(250, 'a');
    EXPECT_EQ(NnDropDatabase(wrongAndLong.c_str(), "a.nsf"), ERR_BAD_ARGUMENT);
    EXPECT_EQ(NnCreateDatabase(wrongAndLong.c_str(), "a.nsf"), ERR_PATH_TOO_LONG);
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

// The folder in effect is the one taken at initialisation: a setting that
// changes afterwards changes neither the folder nor where it is said to
// come from.
TEST_F(CatalogueAdmin, TellsTheSettingTakenAtInitialisation)
{
    unsetenv("NNOTES_DATA");
    char path[4096];
    int source = 0;
    Status status = NnDataDirectoryInfo(path, sizeof path, &source);
    setenv("NNOTES_DATA", data.c_str(), 1);
    ASSERT_EQ(status, NOERROR);
    EXPECT_EQ(path, data);
    EXPECT_EQ(source, NN_DATA_FROM_SETTING);
}

// NNOTES_DATA set but empty names no folder: not the default one, which
// would take a directory meant for elsewhere.  Every call that needs the
// store gives the missing-folder status, and a create makes nothing.
TEST_F(CatalogueAdmin, AnEmptySettingIsNoFolder)
{
    const std::string home = data + "/home";
    const char *oldHome = getenv("HOME");
    const std::string keptHome = oldHome != nullptr ? oldHome : "";
    NotesTerminate();
    setenv("NNOTES_DATA", "", 1);
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    ASSERT_EQ(NotesInitExtended(0, nullptr), NOERROR);
    char path[256] = "x";
    int source = 0;
    EXPECT_EQ(NnDataDirectoryInfo(path, sizeof path, &source), NOERROR);
    EXPECT_EQ(std::string(path), "");
    EXPECT_EQ(source, NN_DATA_EMPTY_SETTING);
    std::vector<std::string> names;
    EXPECT_EQ(NnCreateDatabase("Alpha", "names.nsf"), ERR_DATA_DIRECTORY | STS_SERVER);
    EXPECT_EQ(NnListServers(Collect, &names), ERR_DATA_DIRECTORY | STS_SERVER);
    DbHandle db = 0;
    EXPECT_EQ(NSFDbOpenExtended("Alpha!!names.nsf", 0, 0, nullptr, &db, nullptr, nullptr),
              ERR_DATA_DIRECTORY | STS_SERVER);
    EXPECT_FALSE(FileExists(home));
    NotesTerminate();
    if (oldHome != nullptr)
        setenv("HOME", keptHome.c_str(), 1);
    setenv("NNOTES_DATA", data.c_str(), 1);
    ASSERT_EQ(NotesInitExtended(0, nullptr), NOERROR);
}

// Every way libpq takes a password from a URI: in the user part (an '@' of
// its own included), or as a query parameter whose name it percent-decodes
// (and the ssl key's password); a name in capitals is left out as well.
TEST_F(CatalogueAdmin, APostgresLocationIsShownWithoutItsPassword)
{
    const std::string base = "postgresql://ann@127.0.0.1:1/directory";
    const struct {
        std::string location;
        std::string shown;
    } cases[] = {
        {"postgresql://ann:S3cret@127.0.0.1:1/directory", base},
        {"postgresql://ann:S3@cr%40et@127.0.0.1:1/directory", base},
        {"postgres://ann:Pässwörd日本@127.0.0.1:1/directory",
         "postgres://ann@127.0.0.1:1/directory"},
        {base + "?password=S3cret&connect_timeout=3", base + "?connect_timeout=3"},
        {base + "?pass%77ord=S3cret", base},
        {base + "?connect_timeout=3&%70assword=S3cret&sslmode=disable",
         base + "?connect_timeout=3&sslmode=disable"},
        {base + "?%50%41%53%53%57%4f%52%44=S3cret", base},
        {base + "?PASSWORD=S3cret&Password=S3cret", base},
        {base + "?sslpassword=S3cret&sslpass%77ord=S3cret", base},
        {base + "?pass%7word=S3cret", base},
        {base + "?password=日本S3cret", base},
        {"postgresql://ann:S3cret@127.0.0.1:1?application_name=a@b",
         "postgresql://ann@127.0.0.1:1?application_name=a@b"},
        {"postgresql://ann@127.0.0.1:1/directory?application_name=Zoë",
         base + "?application_name=Zoë"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.location);
        NotesTerminate();
        setenv("NNOTES_DATA", c.location.c_str(), 1);
        ASSERT_EQ(NotesInitExtended(0, nullptr), NOERROR);
        char path[256];
        int source = 0;
        EXPECT_EQ(NnDataDirectoryInfo(path, sizeof path, &source), NOERROR);
        EXPECT_EQ(std::string(path), c.shown);
        EXPECT_EQ(source, NN_DATA_FROM_SETTING);
    }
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
