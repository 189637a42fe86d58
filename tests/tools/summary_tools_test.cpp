// The tools over a person whose summary is close to full: setsso with a
// value that would not fit is refused at the update and says so, and the
// person stays in names' cache with the names that are stored.
#include <string>

#include "engine_fixture.h"

namespace
{

TEST_F(Engine, SetssoThatWouldOverfillTheSummaryFailsAndNamesStillListsThePerson)
{
    DbHandle db = Create("Alpha/Acme", "names.nsf");
    // setsso replaces SSOName where it stands, ahead of the names; with
    // 30,000 bytes in it the Photo leaves no room for them in the summary.
    NoteId id = Add(db, {{"Form", "Person"},
                         {"SSOName", "old/Acme"},
                         {"Photo", std::string(35491, 'p')},
                         {"FirstName", "Ada"},
                         {"LastName", "Lovelace"}});
    std::vector<std::string> env = {"NNOTES_DATA=" + data};

    ToolRun set =
        RunTool({SETSSO_PROGRAM, "Alpha/Acme", std::to_string(id), std::string(30000, 's')}, env);
    EXPECT_EQ(set.exitCode, 2);
    EXPECT_EQ(set.err,
              "NSFNotesUpdate() rc 46: The note's summary items do not fit in 65535 bytes\n");

    EXPECT_TRUE(Value(db, id, "SSOName") == "old/Acme") << "the long SSO name was stored";
    CloseDatabase(db);

    std::string cache = data + "/cache.txt";
    ToolRun names = RunTool({NAMES_PROGRAM, "Alpha/Acme", cache}, env);
    EXPECT_EQ(names.exitCode, 0) << names.err;
    EXPECT_EQ(ReadFile(cache), std::string(12 - std::to_string(id).size(), ' ') +
                                   std::to_string(id) + " Ada Lovelace\r\n");
}

} // namespace
