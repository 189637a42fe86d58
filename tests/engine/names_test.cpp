// Server and file names against network paths, and the numbers of the
// engine's statuses.
#include <map>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace
{

// Names with '!' at every place: first, inside, last, doubled, alone.
const char *const kServers[] = {"",       "Alpha",   "!",       "!!",      "!Alpha",   "Al!pha",
                                "Alpha!", "!Alpha!", "Al!!pha", "Alpha!!", "Alpha!!!", "!!Alpha"};
const char *const kFiles[] = {"names.nsf",   "!names.nsf",  "na!mes.nsf",  "names.nsf!", "!", "!!",
                              "!names.nsf!", "na!!mes.nsf", "!!names.nsf", "names.nsf!!"};

// The names of the database a handle reaches, from the note stored in it
// when it was created.
std::string Owner(DbHandle db)
{
    std::string owner = "<none>";
    NSFSearch(
        db, 0, nullptr, SEARCH_SUMMARY, NOTE_CLASS_ALL, nullptr,
        [](void *param, const SEARCH_MATCH *, const ITEM_TABLE *summary) -> Status {
            char value[600];
            if (ReadSummaryText(summary, "Owner", value, sizeof value))
                *static_cast<std::string *>(param) += std::string("|") + value;
            return NOERROR;
        },
        &owner, nullptr);
    return owner;
}

TEST_F(Engine, EveryAcceptedPairOfNamesComesBackFromItsNetworkPath)
{
    // Every pair that one call accepts the others accept too, and its
    // network path opens that database and no other.
    std::map<std::string, std::string> built; // path -> "server|file"
    for (const char *server : kServers)
        for (const char *file : kFiles) {
            std::string pair = std::string(server) + "|" + file;
            char path[MAXPATH];
            Status build = BuildNetPath("", server, file, path);
            Status create = NnCreateDatabase(server, file);
            EXPECT_EQ(create, build) << pair;
            if (build != NOERROR) {
                EXPECT_EQ(build, ERR_BAD_ARGUMENT) << pair;
                continue;
            }
            EXPECT_TRUE(built.emplace(path, pair).second) << pair << " and " << built[path];
            DbHandle db = 0;
            ASSERT_EQ(NSFDbOpenExtended(path, 0, 0, nullptr, &db, nullptr, nullptr), NOERROR)
                << pair;
            Add(db, {{"Owner", pair}});
            CloseDatabase(db);
        }
    for (const auto &[path, pair] : built) {
        DbHandle db = 0;
        ASSERT_EQ(NSFDbOpenExtended(path.c_str(), 0, 0, nullptr, &db, nullptr, nullptr), NOERROR)
            << path;
        EXPECT_EQ(Owner(db), "<none>|" + pair) << path;
        CloseDatabase(db);
    }
    // A path written by hand opens none, or a database of which it is the
    // path: SERVER!!FILE, or FILE or !!FILE on the local server.
    for (const char *server : kServers)
        for (const char *file : kFiles) {
            std::string path = std::string(server) + "!!" + file;
            DbHandle db = 0;
            if (NSFDbOpenExtended(path.c_str(), 0, 0, nullptr, &db, nullptr, nullptr) != NOERROR)
                continue;
            std::string owner = Owner(db);
            CloseDatabase(db);
            size_t bar = owner.find('|', 7);
            ASSERT_EQ(owner.rfind("<none>|", 0), 0u) << path;
            ASSERT_NE(bar, std::string::npos) << owner;
            std::string s = owner.substr(7, bar - 7), f = owner.substr(bar + 1);
            EXPECT_TRUE(path == s + "!!" + f || (s.empty() && path == f))
                << path << " opened " << s << " | " << f;
        }
}

TEST(Statuses, NoErrorNumberIsOneThatNamesExitsWithForItsOwnFailures)
{
    // names exits 2 when the library cannot be set up and 5 when the cache
    // cannot be written; no status of the engine may look the same.
    for (int own : {2, 5}) {
        char text[64];
        LoadStatusText(0, static_cast<Status>(own), text, sizeof text);
        EXPECT_EQ(std::string(text), "Unknown status " + std::to_string(own));
    }
    for (int s : {ERR_BAD_ARGUMENT, ERR_TOO_MANY_HANDLES}) {
        EXPECT_NE(s & ERR_MASK, 2);
        EXPECT_NE(s & ERR_MASK, 5);
    }
    char path[MAXPATH];
    EXPECT_EQ(BuildNetPath("", "A!!B", "names.nsf", path) & ERR_MASK, ERR_BAD_ARGUMENT);
    EXPECT_NE(BuildNetPath("", "A!!B", "names.nsf", path), 2);
}

} // namespace
