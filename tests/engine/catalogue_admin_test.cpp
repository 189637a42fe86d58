// The catalogue calls of nnotes_admin.h: listing servers and databases,
// dropping a database, the data directory in effect, and what keeps a
// location from being used.
#include <stdio.h>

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

TEST_F(CatalogueAdmin, NothingCreatedYetIsNoDirectory)
{
    // No catalogue at all, or the empty one that a first creation (or copy)
    // into the folder leaves when it is killed before it commits.
    for (bool emptyCatalogue : {false, true}) {
        if (emptyCatalogue)
            WriteFile(data + "/catalogue.sqlite", "");
        std::vector<std::string> names;
        EXPECT_EQ(NnListServers(Collect, &names), ERR_NO_DIRECTORY | STS_SERVER) << emptyCatalogue;
        EXPECT_TRUE(names.empty());
        EXPECT_EQ(NnListDatabases("Alpha", Collect, &names), ERR_NO_DIRECTORY | STS_SERVER)
            << emptyCatalogue;
        EXPECT_EQ(NnDropDatabase("Alpha", "names.nsf"), ERR_NO_DIRECTORY | STS_SERVER)
            << emptyCatalogue;
        DbHandle db = 0;
        EXPECT_EQ(
            NSFDbOpenExtended("Alpha!!names.nsf", DBOPEN_SHARED, 0, nullptr, &db, nullptr, nullptr),
            ERR_NO_DIRECTORY | STS_SERVER)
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
        // A password with a '/' of its own, which ends libpq's user part
        // too soon: what libpq reads as hosts does not parse, or an '@' is
        // left in the path, and everything up to the last '@' goes.
        {"postgresql://alice:Sec/ret@127.0.0.1:1/directory",
         "postgresql://***@127.0.0.1:1/directory"},
        {"postgresql://alice/ret@127.0.0.1:1/directory", "postgresql://***@127.0.0.1:1/directory"},
        {"postgresql://alice:Sec?ret@127.0.0.1:1/directory", // libpq's password: "Sec?ret"
         "postgresql://alice@127.0.0.1:1/directory"},
        {"postgresql://alice:Séc@r/日本@127.0.0.1:1/directory?connect_timeout=3",
         "postgresql://***@127.0.0.1:1/directory?connect_timeout=3"},
        {"postgresql://alice:Sec/ret@127.0.0.1:1/dir?password=x&application_name=a@b",
         "postgresql://***@b"},
        {"postgresql://[::1]:1,127.0.0.1:2/directory?application_name=a@b",
         "postgresql://[::1]:1,127.0.0.1:2/directory?application_name=a@b"},
        {"postgresql:///directory", "postgresql:///directory"},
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

// A value of libpq's options that libpq refuses is found in a URI as libpq
// reads it (names and values percent-decoded, the last of a name winning,
// ssl=true for sslmode=require, a '?' of the user part not starting the
// query) or in the option's environment variable where the URI gives none
// and names no service, and so is a range of TLS versions libpq refuses;
// every call on that location is then refused with status 55 without the
// retry flag, before anything is sent.
TEST_F(CatalogueAdmin, AnOptionValueLibpqRefusesIsFoundBeforeConnecting)
{
    const char *variables[] = {"PGSSLMODE",
                               "PGGSSENCMODE",
                               "PGCHANNELBINDING",
                               "PGTARGETSESSIONATTRS",
                               "PGSSLMINPROTOCOLVERSION",
                               "PGSSLMAXPROTOCOLVERSION",
                               "PGSERVICE"};
    for (const char *variable : variables)
        unsetenv(variable);
    // A service of no values of its own, so that a location naming it gets
    // as far as connecting.
    const std::string services = data + "-pg_service.conf";
    FILE *file = fopen(services.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs("[directory]\n", file);
    fclose(file);
    setenv("PGSERVICEFILE", services.c_str(), 1);
    const std::string base = "postgresql://ann@127.0.0.1:1/directory";
    const std::string sslmodes = " is not one of the values libpq takes: disable, allow, prefer, "
                                 "require, verify-ca or verify-full";
    const struct {
        std::string location;
        const char *variable; // set to `value` for the case
        const char *value;
        std::string problem;
    } cases[] = {
        {data, nullptr, nullptr, ""},
        {base, nullptr, nullptr, ""},
        {base + "?sslmode=verify%2Dfull&gssencmode=prefer", nullptr, nullptr, ""},
        {base + "?ssl=true", nullptr, nullptr, ""},
        {base + "?%73slmode=Disable", nullptr, nullptr, "sslmode \"Disable\"" + sslmodes},
        {base + "?sslmode=disable&sslmode=bogus&gssencmode=no", nullptr, nullptr,
         "sslmode \"bogus\"" + sslmodes},
        {"postgresql://ann:pa?sslmode=bogus@127.0.0.1:1/directory", nullptr, nullptr, ""},
        {"postgres://ann:pa?x@127.0.0.1:1/directory?sslmode=", nullptr, nullptr,
         "sslmode \"\"" + sslmodes},
        {base + "?target_session_attrs=r%C3%A9ad-write", nullptr, nullptr,
         "target_session_attrs \"réad-write\" is not one of the values libpq takes: any, "
         "read-write, read-only, primary, standby or prefer-standby"},
        {base + "?ssl_max_protocol_version=tlsv1.2&ssl_min_protocol_version=", nullptr, nullptr,
         ""},
        {base, "PGCHANNELBINDING", "required",
         "PGCHANNELBINDING \"required\" (channel_binding) is not one of the values libpq takes: "
         "disable, prefer or require"},
        {base + "?ssl_max_protocol_version=TLSv1.1", nullptr, nullptr,
         "ssl_max_protocol_version \"TLSv1.1\" is below ssl_min_protocol_version \"TLSv1.2\" "
         "(libpq's default), a range libpq does not take"},
        {base + "?ssl_min_protocol_version=TLSv1.3&ssl_max_protocol_version=tlsv1.2", nullptr,
         nullptr,
         "ssl_max_protocol_version \"tlsv1.2\" is below ssl_min_protocol_version \"TLSv1.3\", a "
         "range libpq does not take"},
        {base, "PGSSLMAXPROTOCOLVERSION", "TLSv1",
         "PGSSLMAXPROTOCOLVERSION \"TLSv1\" (ssl_max_protocol_version) is below "
         "ssl_min_protocol_version \"TLSv1.2\" (libpq's default), a range libpq does not take"},
        {base + "?ssl_min_protocol_version=tlsv1&ssl_max_protocol_version=TLSv1", nullptr, nullptr,
         ""},
        {base + "?ssl_min_protocol_version=&ssl_max_protocol_version=TLSv1.1", nullptr, nullptr,
         ""},
        {base + "?channel_binding=require", "PGCHANNELBINDING", "required", ""},
        {base + "?service=directory", "PGCHANNELBINDING", "required", ""},
        {base, "PGSERVICE", "directory", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.location +
                     (c.variable != nullptr ? std::string(" with ") + c.variable : ""));
        if (c.variable != nullptr)
            setenv(c.variable, c.value, 1);
        char problem[512];
        Status status = NnLocationProblem(c.location.c_str(), problem, sizeof problem);
        EXPECT_EQ(status, c.problem.empty() ? NOERROR : ERR_BAD_LOCATION | STS_SERVER);
        EXPECT_EQ(std::string(problem), c.problem);
        NotesTerminate();
        setenv("NNOTES_DATA", c.location.c_str(), 1);
        ASSERT_EQ(NotesInitExtended(0, nullptr), NOERROR);
        std::vector<std::string> names;
        // Nothing listens on port 1: a location that gets as far as
        // connecting says so.
        if (c.location != data) {
            EXPECT_EQ(NnListServers(Collect, &names),
                      c.problem.empty() ? ERR_SERVER_UNREACHABLE | STS_SERVER | STS_RETRY
                                        : ERR_BAD_LOCATION | STS_SERVER);
        }
        if (c.variable != nullptr)
            unsetenv(c.variable);
    }
    unsetenv("PGSERVICEFILE");
    remove(services.c_str());
    char small[8];
    EXPECT_EQ(NnLocationProblem((base + "?sslmode=x").c_str(), small, sizeof small),
              ERR_BAD_ARGUMENT);
    NotesTerminate();
    setenv("NNOTES_DATA", data.c_str(), 1);
    ASSERT_EQ(NotesInitExtended(0, nullptr), NOERROR);
}

} // namespace
