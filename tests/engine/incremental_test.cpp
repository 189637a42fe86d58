// Incremental search: a caller that hands each search's `until` to the next
// one as `since` gets every note stored in between, while writers in other
// processes commit single updates and batches, on a directory read by one
// reader and on one large enough for several.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace
{

// Gathers deliveries over any number of searches. The vector is indexed by note ID itself, so it
// is sized to the highest ID plus one before a search and slot 0 goes unused.
struct Latest {
    std::vector<std::string> version; // by note ID: the last "Version" delivered
    long delivered = 0;
};

// A later delivery of a note overwrites the earlier one, so the table ends with the newest version
// seen. An ID beyond the table is counted but not kept.
Status Remember(void *param, const SEARCH_MATCH *match, const ITEM_TABLE *summary)
{
    auto *latest = static_cast<Latest *>(param);
    char value[128];
    ReadSummaryText(summary, "Version", value, sizeof value);
    if (match->noteId < latest->version.size())
        latest->version[match->noteId] = value;
    latest->delivered++;
    return NOERROR;
}

class Incremental : public Engine, public ::testing::WithParamInterface<NoteId>
{
};

// One table collects the results of all the chained searches and is compared at the end with a
// single full search. A note whose last version fell between two searches shows up as a
// difference.
TEST_P(Incremental, PassingUntilAsTheNextSinceMissesNoStoredNote)
{
    const NoteId notes = GetParam();
    DbHandle db = Create();
    ASSERT_EQ(NnBatchBegin(db), NOERROR);
    for (NoteId id = 1; id <= notes; id++)
        Add(db, {{"Form", "Person"}, {"Version", "initial"}});
    ASSERT_EQ(NnBatchEnd(db, 1), NOERROR);

    // One writer commits batches of several notes, the other single updates.
    std::vector<pid_t> writers;
    for (const char *batch : {"8", "1"}) {
        // Writer "1" gets batches of 8 and writer "2" batches of 1.
        std::string writer = std::to_string(writers.size() + 1);
        pid_t pid =
            StartReadyChild(ENGINE_STAMPER, data,
                            {"Alpha/Acme", "names.nsf", std::to_string(notes), writer, batch});
        ASSERT_GT(pid, 0);
        writers.push_back(pid);
    }

    Latest latest;
    latest.version.resize(notes + 1);
    TimeStamp since = {}, until = {};
    auto search = [&] {
        // A zero `since` marks the first round, which passes null and so is not bounded by time;
        // each later round starts from the time the one before it reported.
        Status s = NSFSearch(db, 0, nullptr, SEARCH_SUMMARY, NOTE_CLASS_DOCUMENT,
                             since.micros != 0 ? &since : nullptr, Remember, &latest, &until);
        since = until;
        return s;
    };
    int searches = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    Status status = NOERROR;
    while (status == NOERROR && std::chrono::steady_clock::now() < end) {
        status = search();
        searches++;
    }
    // The writers are stopped and reaped before the search status is asserted, because a failed
    // ASSERT leaves the test at once and would leave them running.
    for (pid_t pid : writers)
        kill(pid, SIGTERM);
    for (pid_t pid : writers) {
        int exit = -1;
        waitpid(pid, &exit, 0);
        EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << "a writer failed: " << exit;
    }
    ASSERT_EQ(status, NOERROR) << Hex(status);
    // The writers have exited, so nothing can be stored after this search; without it their last
    // updates would count as missed.
    ASSERT_EQ(search(), NOERROR); // what was stored after the last search

    Latest final;
    final.version.resize(notes + 1);
    ASSERT_EQ(NSFSearch(db, 0, nullptr, SEARCH_SUMMARY, NOTE_CLASS_DOCUMENT, nullptr, Remember,
                        &final, nullptr),
              NOERROR);
    long updated = 0, missed = 0;
    std::string first;
    for (NoteId id = 1; id <= notes; id++) {
        if (final.version[id] != "initial")
            updated++;
        if (latest.version[id] != final.version[id]) {
            // Only the first difference is spelled out; the rest are just counted.
            if (missed++ == 0)
                first = std::to_string(id) + ": " + latest.version[id] + " instead of " +
                        final.version[id];
        }
    }
    // Guards against an empty success: with few updates or searches, no version could have been
    // missed.
    EXPECT_GT(updated, 50) << "the writers hardly wrote";
    EXPECT_GT(searches, 2);
    EXPECT_EQ(missed, 0) << "of " << updated << " updated notes the last version never came, "
                         << "first " << first;
}

// With the stored time at T, an hour ahead, the full search must report T, the next update must be
// stamped T + 1 microsecond, and a search since T must then deliver it. A stamp taken from the
// clock would lie before T and the update would be lost to that search.
TEST_F(Engine, AStoreIsTimedAfterTheLastStoredTimeEvenWhenTheClockIsBehind)
{
    DbHandle db = Create();
    NoteId id = Add(db, {{"Form", "Person"}, {"Version", "1"}});
    CloseDatabase(db);
    // The last store was an hour ahead of this clock.
    const int64_t ahead =
        std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
            .count();
    // The file is edited directly between closing and reopening the database, so the new handle
    // starts from the changed time.
    sqlite3 *file = nullptr;
    ASSERT_EQ(sqlite3_open(File().c_str(), &file), SQLITE_OK);
    std::string sql =
        "UPDATE meta SET value = " + std::to_string(ahead) + " WHERE key = 'nondata_modified'";
    ASSERT_EQ(sqlite3_exec(file, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(file);
    ASSERT_EQ(Open("Alpha/Acme", "names.nsf", &db), NOERROR);

    Latest latest;
    latest.version.resize(id + 1);
    TimeStamp until = {};
    ASSERT_EQ(NSFSearch(db, 0, nullptr, SEARCH_SUMMARY, NOTE_CLASS_DOCUMENT, nullptr, Remember,
                        &latest, &until),
              NOERROR);
    EXPECT_EQ(until.micros, ahead);
    NoteHandle note = 0;
    ASSERT_EQ(NSFNoteOpen(db, id, 0, &note), NOERROR);
    ASSERT_EQ(NSFItemSetText(note, "Version", "2", 1), NOERROR);
    ASSERT_EQ(NSFNotesUpdate(note, 0), NOERROR);
    NnNoteInfo info = {};
    ASSERT_EQ(NnNoteGetInfo(note, &info), NOERROR);
    CloseNote(note);
    EXPECT_EQ(info.modified.micros, ahead + 1);
    // A copy, because the same call reads `since` and writes `until`.
    TimeStamp since = until;
    ASSERT_EQ(NSFSearch(db, 0, nullptr, SEARCH_SUMMARY, NOTE_CLASS_DOCUMENT, &since, Remember,
                        &latest, &until),
              NOERROR);
    // The count runs over both searches: one delivery from the full search and one for the update.
    EXPECT_EQ(latest.delivered, 2);
    EXPECT_EQ(latest.version[id], "2");
    EXPECT_EQ(until.micros, ahead + 1);
}

// 2,000 note IDs are read by one reader, 30,000 by several.
INSTANTIATE_TEST_SUITE_P(Sizes, Incremental, ::testing::Values(NoteId(2000), NoteId(30000)));

} // namespace
