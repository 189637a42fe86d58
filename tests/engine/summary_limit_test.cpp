// A summary that does not fit in one summary buffer: an update that would
// make it so is refused with a status of its own and stores nothing, and a
// stored note whose summary cannot be built (a file written by another
// tool) makes the search fail with that status instead of being trimmed.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "engine_fixture.h"

namespace
{

// The bytes a summary item takes: its header, name and value.
constexpr size_t kItemHeader = 6;
// A value that makes a summary of Form/Person, Photo (60,000 bytes) and
// SSOName exactly MAXSUMMARY bytes long.
constexpr size_t kSsoNameThatFits =
    MAXSUMMARY - 4 - (kItemHeader + 4 + 6) - (kItemHeader + 5 + MAXTEXTVALUE) - (kItemHeader + 7);

struct Collected {
    long notes = 0;
    std::vector<uint16_t> lengths;
    std::string sso;
};

Status Collect(void *param, const SEARCH_MATCH *, const ITEM_TABLE *summary)
{
    auto *c = static_cast<Collected *>(param);
    c->notes++;
    c->lengths.push_back(summary->length);
    char value[128];
    ReadSummaryText(summary, "SSOName", value, sizeof value);
    c->sso = value;
    return NOERROR;
}

struct Case {
    const char *what;
    size_t ssoLength;
    int photoSummary; // the Photo item's summary flag
    Status update;
};

void PrintTo(const Case &c, std::ostream *out)
{
    *out << c.what;
}

class SummaryLimit : public Engine, public ::testing::WithParamInterface<Case>
{
};

TEST_P(SummaryLimit, AnUpdateWhoseSummaryWouldNotFitIsRefusedAndStoresNothing)
{
    const Case &c = GetParam();
    DbHandle db = Create();
    NoteHandle note = 0;
    ASSERT_EQ(NnNoteCreate(db, NOTE_CLASS_DOCUMENT, &note), NOERROR);
    ASSERT_EQ(NSFItemSetText(note, "Form", "Person", 6), NOERROR);
    std::string photo(MAXTEXTVALUE, 'p');
    ASSERT_EQ(NnItemSet(note, "Photo", TYPE_TEXT, photo.data(), MAXTEXTVALUE, c.photoSummary),
              NOERROR);
    ASSERT_EQ(NSFItemSetText(note, "SSOName", "old", 3), NOERROR);
    ASSERT_EQ(NSFNotesUpdate(note, 0), NOERROR);
    NnNoteInfo before = {};
    NnNoteGetInfo(note, &before);

    std::string sso(c.ssoLength, 's');
    ASSERT_EQ(NSFItemSetText(note, "SSOName", sso.data(), static_cast<uint32_t>(sso.size())),
              NOERROR)
        << "setting the item alone is fine";
    EXPECT_EQ(NSFNotesUpdate(note, 0), c.update) << c.what;
    NnNoteInfo after = {};
    NnNoteGetInfo(note, &after);
    CloseNote(note);

    Collected seen;
    ASSERT_EQ(NSFSearch(db, 0, nullptr, SEARCH_SUMMARY, NOTE_CLASS_DOCUMENT, nullptr, Collect,
                        &seen, nullptr),
              NOERROR);
    ASSERT_EQ(seen.notes, 1);
    if (c.update == NOERROR) {
        EXPECT_EQ(after.sequence, before.sequence + 1);
        EXPECT_EQ(Value(db, before.noteId, "SSOName"), sso);
        EXPECT_EQ(seen.sso, sso.substr(0, 127));
        if (c.photoSummary) {
            EXPECT_EQ(seen.lengths[0], MAXSUMMARY) << "the whole summary, to the last byte";
        }
    } else {
        EXPECT_EQ(after.sequence, before.sequence);
        EXPECT_EQ(Value(db, before.noteId, "SSOName"), "old");
        EXPECT_EQ(seen.sso, "old");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SummaryLimit,
    ::testing::Values(Case{"exactly the largest summary", kSsoNameThatFits, 1, NOERROR},
                      Case{"one byte more", kSsoNameThatFits + 1, 1, ERR_SUMMARY_TOO_LARGE},
                      Case{"a long value beside a long item", 30000, 1, ERR_SUMMARY_TOO_LARGE},
                      Case{"an item outside the summary does not count", 30000, 0, NOERROR}));

// Writes `notes` notes straight into the file, as another program could,
// the one in the middle with three summary values of 30,000 bytes.
class ForeignFile : public Engine, public ::testing::WithParamInterface<int>
{
};

TEST_P(ForeignFile, AStoredSummaryThatCannotBeBuiltIsReportedByTheSearch)
{
    const int notes = GetParam();
    DbHandle db = Create();
    CloseDatabase(db);
    sqlite3 *file = nullptr;
    ASSERT_EQ(sqlite3_open(File().c_str(), &file), SQLITE_OK);
    std::string sql = "BEGIN; WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c "
                      "WHERE i < " +
                      std::to_string(notes) +
                      ") INSERT INTO notes SELECT i, 1, 1, 1000, 0, CASE WHEN i = " +
                      std::to_string(notes / 2 + 1) +
                      // Form = "Person" as a summary buffer; none for the note
                      // whose summary items do not fit.
                      " THEN NULL ELSE X'14000100040006000005466F726D506572736F6E' END FROM c;"
                      "INSERT INTO items SELECT note_id, 1, 1, 1280, 'Form', 'Person' FROM notes;";
    int seq = 1;
    for (const char *name : {"A", "B", "C"})
        sql += "INSERT INTO items VALUES(" + std::to_string(notes / 2 + 1) + ", " +
               std::to_string(++seq) + ", 1, 1280, '" + name +
               "', replace(hex(zeroblob(15000)), '0', 'x'));";
    ASSERT_EQ(sqlite3_exec(file, (sql + "COMMIT;").c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(file);
    ASSERT_EQ(Open("Alpha/Acme", "names.nsf", &db), NOERROR);

    Collected seen;
    EXPECT_EQ(NSFSearch(db, 0, nullptr, SEARCH_SUMMARY, NOTE_CLASS_DOCUMENT, nullptr, Collect,
                        &seen, nullptr),
              ERR_SUMMARY_TOO_LARGE | STS_SERVER);
    EXPECT_EQ(seen.notes, notes / 2) << "every note before it came whole";
    Collected plain;
    EXPECT_EQ(NSFSearch(db, 0, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, Collect, &plain, nullptr),
              NOERROR)
        << "without summaries the search has nothing to build";
    EXPECT_EQ(plain.notes, notes);
    long scanned = 0;
    EXPECT_EQ(NnScanNotes(
                  db, NOTE_CLASS_ALL,
                  [](void *p, const NnNoteInfo *, const NnItemInfo *, uint32_t) -> Status {
                      ++*static_cast<long *>(p);
                      return NOERROR;
                  },
                  &scanned),
              NOERROR);
    EXPECT_EQ(scanned, notes) << "an administrator still sees every item";
}

// 10 note IDs are read by one reader, 25,000 by several.
INSTANTIATE_TEST_SUITE_P(Sizes, ForeignFile, ::testing::Values(10, 25000));

} // namespace
