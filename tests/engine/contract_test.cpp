// The contract every backend of the engine keeps, run through the public API
// on each of them: SQLite in a fresh folder, PostgreSQL in a fresh database
// of the test server.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "nnotes.h"
#include "nnotes_admin.h"
#include "test_location.h"

namespace
{

// Runs one set of tests against SQLite and PostgreSQL, with the backend's name as the test
// parameter. The fixture makes a fresh location, puts it in the environment and starts the engine,
// and takes these down in reverse. Its helpers create a database, add a note or change one item,
// while free functions gather what searches and change scans hand to their callbacks into vectors
// that the tests compare. The tests go from catalogue and items through searches, conflicts and
// batches to change stamps and waiting for a commit. Where the backends differ, as in waiting, a
// test branches on the parameter.
class Contract : public testing::TestWithParam<const char *>
{
  protected:
    void SetUp() override
    {
        bool postgres = strcmp(GetParam(), "postgres") == 0;
        // A skip leaves SetUp here, but TearDown still runs; that is why it looks at `initialised`
        // before it ends the engine.
        if (postgres && TestServerUri() == nullptr)
            GTEST_SKIP() << kNoTestServer;
        data = std::make_unique<TestData>(postgres);
        ASSERT_FALSE(data->Location().empty()) << data->Error();
        // Has to come before the engine starts and the first database is opened, since the
        // environment is how the location reaches the engine.
        setenv("NNOTES_DATA", data->Location().c_str(), 1);
        ASSERT_EQ(NotesInitExtended(0, nullptr), NOERROR);
        initialised = true;
    }
    void TearDown() override
    {
        if (initialised)
            NotesTerminate();
        // Goes after the engine has ended, so that the location is not removed under files or
        // connections still in use. After a skip there is nothing to reset.
        data.reset();
    }

    // Gives back the first failing status, from building the path or from opening, so that tests
    // can compare it. The caller closes the handle.
    Status Open(const char *server, const char *file, DbHandle *db)
    {
        char path[MAXPATH];
        Status status = BuildNetPath("", server, file, path);
        if (status != NOERROR)
            return status;
        return NSFDbOpenExtended(path, DBOPEN_SHARED, 0, nullptr, db, nullptr, nullptr);
    }
    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a function that returns
    // void. After a failure the test therefore runs on with whatever handle the open left, 0 at
    // the start.
    DbHandle Create(const char *server = "Alpha/Acme", const char *file = "names.nsf")
    {
        Status status = NnCreateDatabase(server, file);
        EXPECT_EQ(status, NOERROR) << Hex(status);
        DbHandle db = 0;
        status = Open(server, file, &db);
        EXPECT_EQ(status, NOERROR) << Hex(status);
        return db;
    }
    // Stores a new note with the items and returns its ID.
    NoteId Add(DbHandle db, const Items &items, uint16_t noteClass = NOTE_CLASS_DOCUMENT)
    {
        NoteHandle note = 0;
        EXPECT_EQ(NnNoteCreate(db, noteClass, &note), NOERROR);
        for (const auto &item : items)
            EXPECT_EQ(NSFItemSetText(note, item.first.c_str(), item.second.data(),
                                     static_cast<uint32_t>(item.second.size())),
                      NOERROR);
        Status status = NSFNotesUpdate(note, 0);
        EXPECT_EQ(status, NOERROR) << Hex(status);
        // The ID is read after the update and before the handle is closed. The structure starts
        // zeroed, so a failed call would give ID 0 rather than a stray value.
        NnNoteInfo info = {};
        NnNoteGetInfo(note, &info);
        CloseNote(note);
        return info.noteId;
    }

  public:
    // Opens the note, sets one text item and stores it; the update's status.
    static Status Set(DbHandle db, NoteId id, const char *item, const std::string &value)
    {
        NoteHandle note = 0;
        Status status = NSFNoteOpen(db, id, 0, &note);
        if (status == NOERROR)
            status = NSFItemSetText(note, item, value.data(), static_cast<uint32_t>(value.size()));
        if (status == NOERROR)
            status = NSFNotesUpdate(note, 0);
        // The handle is closed on a failed change or update too. It stays 0 when the open gave
        // none, and then there is nothing to close.
        if (note != 0)
            CloseNote(note);
        return status;
    }

  protected:
    std::unique_ptr<TestData> data;
    // Set as the last step of SetUp, so it is true only when the engine has started and needs
    // ending.
    bool initialised = false;
};

// What a search hands its callback, note by note.
struct Seen {
    NoteId id;
    uint16_t noteClass;
    // Counts the stored versions of a note: 1 after the first store and one more with each update.
    uint64_t sequence;
    int64_t modified;
    std::string summary; // the whole buffer
};

// The callback for NSFSearch; `param` is the vector that receives the notes in the order they
// come.
Status Collect(void *param, const SEARCH_MATCH *match, const ITEM_TABLE *summary)
{
    auto *seen = static_cast<std::vector<Seen> *>(param);
    // `length` covers the whole table, header and items, so this copies the entire buffer and the
    // tests can read it after the search is over.
    seen->push_back({match->noteId, match->noteClass, match->sequence, match->modified.micros,
                     std::string(reinterpret_cast<const char *>(summary), summary->length)});
    return NOERROR;
}

// A `since` of 0 stands for no lower bound and is passed on as a null pointer. Without a `status`
// pointer a failing search fails the test here; with one, the caller judges it.
std::vector<Seen> Search(DbHandle db, uint16_t mask = NOTE_CLASS_DOCUMENT, int64_t since = 0,
                         int64_t *until = nullptr, Status *status = nullptr)
{
    std::vector<Seen> seen;
    TimeStamp from = {since}, to = {0};
    Status s = NSFSearch(db, 0, nullptr, SEARCH_SUMMARY, mask, since != 0 ? &from : nullptr,
                         Collect, &seen, &to);
    if (status != nullptr)
        *status = s;
    else
        EXPECT_EQ(s, NOERROR) << Hex(s);
    if (until != nullptr)
        *until = to.micros;
    return seen;
}

std::string Text(const std::string &summary, const char *item)
{
    // Room for 127 characters and the terminator, enough for the short values these tests store.
    char value[128];
    // An item that is missing gives "<absent>", so a test can tell it from one that is there and
    // empty, which gives "".
    if (!ReadSummaryText(reinterpret_cast<const ITEM_TABLE *>(summary.data()), item, value,
                         sizeof value))
        return "<absent>";
    return value;
}

TEST_P(Contract, CatalogueFindsWhatWasCreatedAndNothingElse)
{
    DbHandle db = 0;
    ASSERT_EQ(NnCreateDatabase("Alpha/Acme", "names.nsf"), NOERROR);
    // Both names differ from the first call in case alone, so this has to be refused as the same
    // database.
    EXPECT_EQ(NnCreateDatabase("alpha/ACME", "NAMES.nsf"), ERR_DB_EXISTS | STS_SERVER);
    // Two different answers: no database was ever made on Beta, so the server is unknown, while
    // Alpha is known and lacks the file.
    EXPECT_EQ(Open("Beta/Acme", "names.nsf", &db), ERR_UNKNOWN_SERVER | STS_SERVER);
    EXPECT_EQ(Open("Alpha/Acme", "other.nsf", &db), ERR_NO_SUCH_DATABASE | STS_SERVER);
    ASSERT_EQ(Open("ALPHA/acme", "Names.NSF", &db), NOERROR);
    EXPECT_EQ(CloseDatabase(db), NOERROR);
    // A second database of the same server is a database of its own.
    ASSERT_EQ(NnCreateDatabase("Alpha/Acme", "other.nsf"), NOERROR);
    // An empty server name is allowed and gives a database apart from those of Alpha/Acme.
    DbHandle a = Create("", "local.nsf"), b = 0;
    ASSERT_EQ(Open("Alpha/Acme", "other.nsf", &b), NOERROR);
    Add(a, {{"Form", "Person"}});
    EXPECT_EQ(Search(a).size(), 1u);
    // The note was stored through `a`; finding it here would mean that the two databases share
    // their notes.
    EXPECT_EQ(Search(b).size(), 0u);
}

// The administrator's view of the catalogue: servers and their databases in
// name order, and a drop that takes one database and keeps the rest.
TEST_P(Contract, ServersAndDatabasesAreListedAndADropTakesOneDatabase)
{
    // Appends to the vector without emptying it, which is why the tests clear `names` before they
    // list again.
    auto collect = [](void *param, const char *name) -> Status {
        static_cast<std::vector<std::string> *>(param)->push_back(name);
        return NOERROR;
    };
    std::vector<std::string> names;
    // This first spelling is the one the server list gives back, although the next database is
    // created under "Beta".
    DbHandle keep = Create("beta", "keep.nsf");
    NoteId id = Add(keep, {{"Form", "Person"}, {"LastName", "Lee"}});
    CloseDatabase(Create("Beta", "drop.nsf"));
    CloseDatabase(Create("Alpha", "names.nsf"));
    EXPECT_EQ(NnListServers(collect, &names), NOERROR);
    // Alpha was created last and still comes first: the order is by name, not by creation.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta"}));
    names.clear();
    EXPECT_EQ(NnListDatabases("BETA", collect, &names), NOERROR);
    EXPECT_EQ(names, (std::vector<std::string>{"drop.nsf", "keep.nsf"}));
    EXPECT_EQ(NnListDatabases("Gamma", collect, &names), ERR_UNKNOWN_SERVER | STS_SERVER);

    EXPECT_EQ(NnDropDatabase("Beta", "DROP.nsf"), NOERROR);
    // The drop above was asked for as "DROP.nsf". Asking again in the stored spelling shows that
    // it was found regardless of case and is gone.
    EXPECT_EQ(NnDropDatabase("Beta", "drop.nsf"), ERR_NO_SUCH_DATABASE | STS_SERVER);
    DbHandle db = 0;
    EXPECT_EQ(Open("Beta", "drop.nsf", &db), ERR_NO_SUCH_DATABASE | STS_SERVER);
    names.clear();
    EXPECT_EQ(NnListDatabases("Beta", collect, &names), NOERROR);
    EXPECT_EQ(names, std::vector<std::string>{"keep.nsf"});
    NoteHandle note = 0;
    // This handle was open before its neighbour was dropped and must go on working.
    ASSERT_EQ(NSFNoteOpen(keep, id, 0, &note), NOERROR) << "the other database is as it was";
    CloseNote(note);
    CloseDatabase(keep);

    // The server goes with its last database.
    EXPECT_EQ(NnDropDatabase("Alpha", "names.nsf"), NOERROR);
    names.clear();
    EXPECT_EQ(NnListServers(collect, &names), NOERROR);
    EXPECT_EQ(names, std::vector<std::string>{"beta"});
}

// Where nothing was ever created (a data folder without a catalogue, a
// PostgreSQL database without the tables) every call says so alike; once a
// directory was there, what is missing is a server or a database.
TEST_P(Contract, ALocationWhereNothingWasCreatedHasNoDirectory)
{
    auto collect = [](void *param, const char *name) -> Status {
        static_cast<std::vector<std::string> *>(param)->push_back(name);
        return NOERROR;
    };
    // A data folder that is there (one that is not is status 20).
    if (strcmp(GetParam(), "sqlite") == 0) {
        // create_directory returns true only when it made the folder, so the assertion also shows
        // that nothing was at the location before.
        ASSERT_TRUE(std::filesystem::create_directory(data->Location()));
    }
    // The first pass ends by creating a database and dropping it, which leaves the second pass a
    // catalogue with no server in it. The two passes have to run in this order.
    for (bool created : {false, true}) {
        SCOPED_TRACE(created ? "after the last database was dropped" : "nothing created");
        const Status none =
            created ? ERR_UNKNOWN_SERVER | STS_SERVER : ERR_NO_DIRECTORY | STS_SERVER;
        std::vector<std::string> names;
        // Listing the servers is the one call that differs: an existing but empty catalogue is a
        // valid answer with no names, while the calls that name a server find it unknown.
        EXPECT_EQ(NnListServers(collect, &names), created ? NOERROR : none);
        EXPECT_TRUE(names.empty());
        EXPECT_EQ(NnListDatabases("Zürich/Acme", collect, &names), none);
        EXPECT_EQ(NnDropDatabase("Zürich/Acme", "names.nsf"), none);
        DbHandle db = 0;
        EXPECT_EQ(Open("Zürich/Acme", "names.nsf", &db), none);
        if (!created) {
            ASSERT_EQ(NnCreateDatabase("Zürich/Acme", "names.nsf"), NOERROR);
            ASSERT_EQ(NnDropDatabase("Zürich/Acme", "names.nsf"), NOERROR);
        }
    }
}

TEST_P(Contract, ItemsComeBackAsStoredAndSummariesHoldTheSummaryItems)
{
    DbHandle db = Create();
    NoteHandle note = 0;
    ASSERT_EQ(NnNoteCreate(db, NOTE_CLASS_DOCUMENT, &note), NOERROR);
    // The length is given because a C string would end at the NUL. Neither that NUL nor the byte
    // 0xff can stand in UTF-8 text in PostgreSQL, so the value shows that items are kept as bytes.
    const std::string withNul("a\0b\xff", 4);
    double number = 42.5;
    // A count of 2, the lengths 1 and 2, each in two bytes with the low one first, then the
    // characters: the entries "x" and "yz", 9 bytes in all.
    const unsigned char list[] = {2, 0, 1, 0, 2, 0, 'x', 'y', 'z'};
    ASSERT_EQ(NSFItemSetText(note, "Form", "Person", 6), NOERROR);
    ASSERT_EQ(NnItemSet(note, "Raw", TYPE_TEXT, withNul.data(), 4, 1), NOERROR);
    ASSERT_EQ(NnItemSet(note, "Age", TYPE_NUMBER, &number, 8, 1), NOERROR);
    ASSERT_EQ(NnItemSet(note, "Tags", TYPE_TEXT_LIST, list, sizeof list, 1), NOERROR);
    // The last argument is the summary flag. With 0 the item is stored with the note but must stay
    // out of the search's buffer.
    ASSERT_EQ(NnItemSet(note, "Secret", TYPE_TEXT, "hidden", 6, 0), NOERROR);
    // A null value is allowed with length 0 and makes an empty item, not a missing one.
    ASSERT_EQ(NnItemSet(note, "Empty", TYPE_TEXT, nullptr, 0, 1), NOERROR);
    ASSERT_EQ(NSFNotesUpdate(note, 0), NOERROR);
    NnNoteInfo info = {};
    NnNoteGetInfo(note, &info);
    CloseNote(note);

    // Opened afresh, so the items below come from the database and not from the handle that set
    // them.
    ASSERT_EQ(NSFNoteOpen(db, info.noteId, 0, &note), NOERROR);
    struct Expected {
        const char *name;
        uint16_t type;
        std::string value;
        uint8_t summary;
    } expected[] = {
        {"Form", TYPE_TEXT, "Person", 1},
        {"Raw", TYPE_TEXT, withNul, 1},
        {"Age", TYPE_NUMBER, std::string(reinterpret_cast<const char *>(&number), 8), 1},
        {"Tags", TYPE_TEXT_LIST, std::string(reinterpret_cast<const char *>(list), sizeof list), 1},
        {"Secret", TYPE_TEXT, "hidden", 0},
        {"Empty", TYPE_TEXT, "", 1},
    };
    // Reading by index also checks that the items come back in the order they were set.
    for (uint32_t i = 0; i < 6; i++) {
        NnItemInfo item;
        ASSERT_EQ(NnItemGet(note, i, &item), NOERROR);
        EXPECT_EQ(std::string(item.name, item.nameLength), expected[i].name);
        EXPECT_EQ(item.type, expected[i].type);
        EXPECT_EQ(item.summary, expected[i].summary);
        EXPECT_EQ(std::string(static_cast<const char *>(item.value), item.valueLength),
                  expected[i].value)
            << expected[i].name;
    }
    NnItemInfo past;
    // Valid indexes run from 0 to 5. This status just past the end is what lets a caller loop over
    // the items without knowing their number.
    EXPECT_EQ(NnItemGet(note, 6, &past), ERR_ITEM_MISSING);
    CloseNote(note);

    std::vector<Seen> seen = Search(db);
    ASSERT_EQ(seen.size(), 1u);
    const std::string &s = seen[0].summary;
    // The item was stored as "Form": names are matched regardless of case when the summary is
    // read.
    EXPECT_EQ(Text(s, "form"), "Person");
    EXPECT_EQ(Text(s, "Age"), "42.5");
    // Of a list, the text read from the summary is the first entry; the "yz" behind it does not
    // show.
    EXPECT_EQ(Text(s, "Tags"), "x");
    EXPECT_EQ(Text(s, "Empty"), "");
    EXPECT_EQ(Text(s, "Secret"), "<absent>");
    // Five summary items: header, then each item's 6 bytes, name and value.
    size_t length = 4 + (6 + 4 + 6) + (6 + 3 + 4) + (6 + 3 + 8) + (6 + 4 + 9) + (6 + 5 + 0);
    // The sum is 4 + 16 + 13 + 17 + 19 + 11 = 80 bytes. Nothing is added for padding or
    // terminators, and Secret takes no space.
    EXPECT_EQ(s.size(), length);
    EXPECT_EQ(reinterpret_cast<const ITEM_TABLE *>(s.data())->items, 5);
}

// A number item is its 8 bytes: every bit pattern comes back as it was
// stored, from the note, from a scan of every item and in the summary,
// NaNs of any sign and payload and the negative zero among them.
TEST_P(Contract, EveryNumberComesBackBitForBit)
{
    const uint64_t patterns[] = {
        0x7ff8000000000000, // the usual quiet NaN
        0xfff8000000000000, // a negative one
        0x7ff8000000c0ffee, // a quiet NaN with a payload
        0x7ff0000000000001, // a signalling NaN
        0x8000000000000000, // -0.0
        0x7ff0000000000000, // +infinity
        0x0000000000000001, // the smallest subnormal
        0x4045400000000000, // 42.5
    };
    const size_t count = sizeof patterns / sizeof patterns[0];
    auto name = [](size_t i) { return "N" + std::to_string(i); };
    // The comparison is made on bytes because comparing doubles would not do: a NaN is unequal to
    // itself, and -0.0 equals 0.0.
    auto bytes = [&](size_t i) {
        return std::string(reinterpret_cast<const char *>(&patterns[i]), 8);
    };
    DbHandle db = Create();
    NoteHandle note = 0;
    ASSERT_EQ(NnNoteCreate(db, NOTE_CLASS_DOCUMENT, &note), NOERROR);
    // The address of the integer is passed, so the test never loads the pattern as a double, which
    // on some processors turns a signalling NaN into a quiet one.
    for (size_t i = 0; i < count; i++)
        ASSERT_EQ(NnItemSet(note, name(i).c_str(), TYPE_NUMBER, &patterns[i], 8, 1), NOERROR);
    Status status = NSFNotesUpdate(note, 0);
    ASSERT_EQ(status, NOERROR) << Hex(status);
    NnNoteInfo info = {};
    NnNoteGetInfo(note, &info);
    CloseNote(note);

    ASSERT_EQ(NSFNoteOpen(db, info.noteId, 0, &note), NOERROR);
    for (uint32_t i = 0; i < count; i++) {
        NnItemInfo item;
        ASSERT_EQ(NnItemGet(note, i, &item), NOERROR);
        EXPECT_EQ(item.type, TYPE_NUMBER);
        EXPECT_EQ(std::string(static_cast<const char *>(item.value), item.valueLength), bytes(i))
            << "the note's " << name(i);
    }
    CloseNote(note);

    std::map<std::string, std::string> scanned;
    ASSERT_EQ(NnScanNotes(
                  db, NOTE_CLASS_DOCUMENT,
                  [](void *p, const NnNoteInfo *, const NnItemInfo *items, uint32_t n) -> Status {
                      // The items are copied into strings of the map's own, so that nothing points
                      // into the scan's memory once the callback has returned.
                      auto *out = static_cast<std::map<std::string, std::string> *>(p);
                      for (uint32_t i = 0; i < n; i++)
                          (*out)[std::string(items[i].name, items[i].nameLength)] = std::string(
                              static_cast<const char *>(items[i].value), items[i].valueLength);
                      return NOERROR;
                  },
                  &scanned),
              NOERROR);
    // A name the scan did not give would make an empty string here, which differs from the 8 bytes
    // expected.
    for (size_t i = 0; i < count; i++)
        EXPECT_EQ(scanned[name(i)], bytes(i)) << "the scan's " << name(i);

    std::vector<Seen> seen = Search(db);
    ASSERT_EQ(seen.size(), 1u);
    // In the summary an item's value follows its name directly, so the name and the 8 bytes joined
    // together must occur as one run.
    for (size_t i = 0; i < count; i++)
        EXPECT_NE(seen[0].summary.find(name(i) + bytes(i)), std::string::npos)
            << "the summary's " << name(i);
}

TEST_P(Contract, SearchGivesLiveNotesOfTheMaskInNoteIdOrder)
{
    DbHandle db = Create();
    NoteId a = Add(db, {{"Form", "Person"}, {"LastName", "A"}});
    // Lies between two documents by ID, so a search for all classes has to put it in the middle.
    NoteId form = Add(db, {{"$Title", "Person"}}, NOTE_CLASS_FORM);
    NoteId b = Add(db, {{"Form", "Person"}, {"LastName", "B"}});
    NoteId gone = Add(db, {{"Form", "Person"}, {"LastName", "C"}});
    ASSERT_EQ(NnNoteDelete(db, gone), NOERROR);
    // Stores the oldest note last. A result in order of change would now put `b` first; the order
    // by ID keeps `a` there.
    ASSERT_EQ(Set(db, a, "LastName", "A2"), NOERROR);

    std::vector<Seen> docs = Search(db);
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0].id, a);
    EXPECT_EQ(docs[0].sequence, 2u);
    EXPECT_EQ(Text(docs[0].summary, "LastName"), "A2");
    EXPECT_EQ(docs[1].id, b);
    EXPECT_EQ(docs[1].sequence, 1u);
    // The mask takes in every class and so adds the form, but the deleted note stays out: 3 notes
    // of the 4 added.
    std::vector<Seen> all = Search(db, NOTE_CLASS_ALL);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].id, form);
    EXPECT_EQ(all[1].noteClass, NOTE_CLASS_FORM);
    EXPECT_LT(all[0].id, all[1].id);
    EXPECT_LT(all[1].id, all[2].id);
}

TEST_P(Contract, NoteStatusesAndIdsNeverGivenTwice)
{
    DbHandle db = Create();
    NoteId first = Add(db, {{"Form", "Person"}});
    NoteId second = Add(db, {{"Form", "Person"}});
    EXPECT_GT(second, first);
    ASSERT_EQ(NnNoteDelete(db, second), NOERROR);
    NoteHandle note = 0;
    // A deleted note keeps its own status, apart from that of an ID never given out, which the
    // next line tries with an ID 100 higher.
    EXPECT_EQ(NSFNoteOpen(db, second, 0, &note), ERR_NOTE_DELETED | STS_SERVER);
    EXPECT_EQ(NSFNoteOpen(db, second + 100, 0, &note), ERR_NOTE_MISSING | STS_SERVER);
    EXPECT_EQ(NnNoteDelete(db, second), ERR_NOTE_DELETED | STS_SERVER);
    EXPECT_EQ(NnNoteDelete(db, second + 100), ERR_NOTE_MISSING | STS_SERVER);
    // The highest ID is the deleted one at this point. Taking the highest live ID plus one would
    // hand it out again, and an old reference would then lead to the wrong note.
    NoteId third = Add(db, {{"Form", "Person"}});
    EXPECT_GT(third, second);
}

TEST_P(Contract, UpdateOfANoteStoredMeanwhileIsRefusedUnlessForced)
{
    DbHandle db = Create();
    NoteId id = Add(db, {{"Form", "Person"}, {"SSOName", "old"}});
    NoteHandle mine = 0, theirs = 0;
    // Both handles are loaded from sequence 1. The store through `theirs` makes it 2, and `mine`
    // is then behind.
    ASSERT_EQ(NSFNoteOpen(db, id, 0, &mine), NOERROR);
    ASSERT_EQ(NSFNoteOpen(db, id, 0, &theirs), NOERROR);
    ASSERT_EQ(NSFItemSetText(theirs, "SSOName", "theirs", 6), NOERROR);
    ASSERT_EQ(NSFNotesUpdate(theirs, 0), NOERROR);
    ASSERT_EQ(NSFItemSetText(mine, "SSOName", "mine", 4), NOERROR);
    EXPECT_EQ(NSFNotesUpdate(mine, 0), ERR_NOTE_CONFLICT | STS_SERVER | STS_RETRY);
    // The refused update must have left nothing behind: the stored value is still the other
    // writer's.
    std::vector<Seen> seen = Search(db);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(Text(seen[0].summary, "SSOName"), "theirs");
    EXPECT_EQ(NSFNotesUpdate(mine, UPDATE_FORCE), NOERROR);
    EXPECT_EQ(NSFNotesUpdate(mine, 0), NOERROR); // its own version now
    seen = Search(db);
    EXPECT_EQ(Text(seen[0].summary, "SSOName"), "mine");
    // Add made version 1, `theirs` 2, the forced update 3 and the plain one after it 4. The
    // refused update used up no number.
    EXPECT_EQ(seen[0].sequence, 4u);
    ASSERT_EQ(NnNoteDelete(db, id), NOERROR);
    // Forcing overrides a conflict but does not bring back a deleted note.
    EXPECT_EQ(NSFNotesUpdate(mine, UPDATE_FORCE), ERR_NOTE_DELETED | STS_SERVER);
    CloseNote(mine);
    CloseNote(theirs);
}

TEST_P(Contract, BatchKeepsAllOrNothing)
{
    DbHandle db = Create();
    NoteId before = Add(db, {{"Form", "Person"}, {"LastName", "Before"}});
    ASSERT_EQ(NnBatchBegin(db), NOERROR);
    for (int i = 0; i < 50; i++)
        Add(db, {{"Form", "Person"}, {"LastName", "Dropped" + std::to_string(i)}});
    ASSERT_EQ(Set(db, before, "LastName", "Changed"), NOERROR);
    // An end with 0 gives the batch up: the 50 new notes go, and the change to the older note is
    // undone as well.
    ASSERT_EQ(NnBatchEnd(db, 0), NOERROR);
    std::vector<Seen> seen = Search(db);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(Text(seen[0].summary, "LastName"), "Before");

    ASSERT_EQ(NnBatchBegin(db), NOERROR);
    std::vector<NoteId> ids;
    for (int i = 0; i < 3000; i++)
        ids.push_back(Add(db, {{"Form", "Person"}, {"LastName", "Kept" + std::to_string(i)}}));
    // A note of the batch read back, and changed again, inside the batch.
    ASSERT_EQ(Set(db, ids[10], "LastName", "Again"), NOERROR);
    ASSERT_EQ(NnBatchEnd(db, 1), NOERROR);
    seen = Search(db);
    // The 3000 notes of this batch and the one from before it; none of the 50 dropped ones has
    // come back.
    ASSERT_EQ(seen.size(), 3001u);
    for (size_t i = 0; i < ids.size(); i++) {
        // Place 0 belongs to the older note, so the batch's notes are shifted by one.
        ASSERT_EQ(seen[i + 1].id, ids[i]);
        EXPECT_EQ(Text(seen[i + 1].summary, "LastName"),
                  i == 10 ? "Again" : "Kept" + std::to_string(i));
    }
    EXPECT_GT(ids[0], before);
}

// Inside a batch that has written, loads and updates of many stored notes,
// in note-ID order, against it and over notes it updated just before, see
// each other and the batch's own new notes: an update keeps the items it did
// not change, a note updated twice keeps both changes, a deleted or missing
// note is refused, an update of a version the batch replaced meanwhile
// conflicts, and the batch goes on.
TEST_P(Contract, BatchUpdatesOfStoredNotesSeeEachOther)
{
    DbHandle db = Create();
    std::vector<NoteId> ids;
    // A model of what the database should hold, kept in step with the updates and compared with a
    // search at the end.
    std::map<NoteId, std::map<std::string, std::string>> expected;
    for (int i = 0; i < 700; i++) {
        // Keep is never set again, so it shows at the end whether an update carries over the items
        // it did not touch.
        Items items = {{"Form", "Person"},
                       {"LastName", "L" + std::to_string(i)},
                       {"Keep", "k" + std::to_string(i)}};
        ids.push_back(Add(db, items));
        for (const auto &item : items)
            expected[ids.back()][item.first] = item.second;
    }
    ASSERT_EQ(NnNoteDelete(db, ids[5]), NOERROR);
    expected.erase(ids[5]);
    // Writes to the model whether or not the update passed, so it is meant for updates that must
    // succeed. Those that should be refused call Set directly.
    auto put = [&](NoteId id, const char *item, const std::string &value) {
        Status status = Set(db, id, item, value);
        expected[id][item] = value;
        return status;
    };
    ASSERT_EQ(NnBatchBegin(db), NOERROR);
    // Comes first so that the batch has already written when the stored notes are loaded, and so
    // that it holds a note nobody has committed yet.
    NoteId added = Add(db, {{"Form", "Person"}, {"LastName", "New"}});
    expected[added] = {{"Form", "Person"}, {"LastName", "New"}};
    for (size_t i = 0; i < ids.size(); i++) {
        // Note 5 was deleted before the batch. Its update would fail, and put would bring it back
        // into the model.
        if (i != 5) {
            ASSERT_EQ(put(ids[i], "LastName", "Zoë" + std::to_string(i)), NOERROR) << i;
        }
    }
    for (size_t i = 300; i < 400; i++)
        ASSERT_EQ(put(ids[i], "FirstName", "F" + std::to_string(i)), NOERROR) << i;
    // Takes in the whole of the range before it: notes 300 to 399 are now updated for the third
    // time in this batch and must keep all the changes.
    for (size_t i = 200; i < 450; i++)
        ASSERT_EQ(put(ids[i], "MiddleInitial", "M"), NOERROR) << i;
    // Compares first and then decrements, so the unsigned index runs from 699 down to 0 without
    // wrapping. The condition picks 696, 689 and so on down to 3, against the ID order, and never
    // the deleted 5.
    for (size_t i = ids.size(); i-- > 0;) {
        if (i % 7 == 3) {
            ASSERT_EQ(put(ids[i], "LastName", "東" + std::to_string(i)), NOERROR) << i;
        }
    }
    ASSERT_EQ(put(added, "LastName", "Newer"), NOERROR);
    // The mask takes off the server and retry flags, so the error itself is compared.
    EXPECT_EQ(Set(db, ids[5], "LastName", "x") & ERR_MASK, ERR_NOTE_DELETED);
    EXPECT_EQ(Set(db, added + 1000, "LastName", "x") & ERR_MASK, ERR_NOTE_MISSING);
    NoteHandle stale = 0;
    ASSERT_EQ(NSFNoteOpen(db, ids[40], 0, &stale), NOERROR);
    // The version `stale` was loaded from is replaced by the same batch, with no other connection
    // involved. The conflict has to be noticed all the same.
    ASSERT_EQ(put(ids[40], "LastName", "Meanwhile"), NOERROR);
    ASSERT_EQ(NSFItemSetText(stale, "LastName", "Stale", 5), NOERROR);
    EXPECT_EQ(NSFNotesUpdate(stale, 0) & ERR_MASK, ERR_NOTE_CONFLICT);
    CloseNote(stale);
    ASSERT_EQ(NnBatchEnd(db, 1), NOERROR);

    std::vector<Seen> seen = Search(db);
    // 700 notes: the 700 stored, less the deleted one, plus the one added in the batch.
    ASSERT_EQ(seen.size(), expected.size());
    for (const Seen &note : seen)
        for (const auto &[item, value] : expected[note.id])
            EXPECT_EQ(Text(note.summary, item.c_str()), value) << note.id << " " << item;
}

// The callback loads and stores notes of the database it searches; the
// search goes on in its own snapshot.
TEST_P(Contract, SearchCallbackMayWriteTheSameDatabase)
{
    DbHandle db = Create();
    for (int i = 0; i < 20; i++)
        Add(db, {{"Form", "Person"}, {"LastName", "L" + std::to_string(i)}});
    struct Context {
        Contract *self;
        DbHandle db;
        int calls = 0;
        Status failure = NOERROR;
    } context{this, db};
    auto callback = [](void *param, const SEARCH_MATCH *match, const ITEM_TABLE *) -> Status {
        auto *c = static_cast<Context *>(param);
        c->calls++;
        // Updates the very note the search is handing over, through the same database handle.
        Status s = Contract::Set(c->db, match->noteId, "SSOName", "seen");
        // The first five calls each add a note as well. Their IDs are higher than those being
        // searched, so a search without its own snapshot would come to them too.
        if (s == NOERROR && c->calls <= 5) {
            NoteHandle note = 0;
            s = NnNoteCreate(c->db, NOTE_CLASS_DOCUMENT, &note);
            if (s == NOERROR)
                s = NSFNotesUpdate(note, 0);
            CloseNote(note);
        }
        // Keeps the first failure and lets the search go on, so that a failed write shows up in
        // its own check and does not end the search early.
        if (s != NOERROR && c->failure == NOERROR)
            c->failure = s;
        return NOERROR;
    };
    ASSERT_EQ(NSFSearch(db, 0, nullptr, SEARCH_SUMMARY, NOTE_CLASS_DOCUMENT, nullptr, callback,
                        &context, nullptr),
              NOERROR);
    EXPECT_EQ(context.failure, NOERROR) << Hex(context.failure);
    // Only the notes present at the start are given, not the five added during the search.
    EXPECT_EQ(context.calls, 20);
    std::vector<Seen> seen = Search(db);
    ASSERT_EQ(seen.size(), 25u);
    // By ID the 20 older notes come first. The five new ones behind them have no SSOName and are
    // not looked at.
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(Text(seen[static_cast<size_t>(i)].summary, "SSOName"), "seen");
}

// Each search's `until` passed as the next one's `since` gives every
// version stored meanwhile, while writers on other connections commit.
TEST_P(Contract, IncrementalSearchesMissNoCommittedNote)
{
    DbHandle db = Create();
    const int kNotes = 200;
    std::vector<NoteId> ids;
    ASSERT_EQ(NnBatchBegin(db), NOERROR);
    for (int i = 0; i < kNotes; i++)
        ids.push_back(Add(db, {{"Form", "Person"}, {"Version", "0"}}));
    ASSERT_EQ(NnBatchEnd(db, 1), NOERROR);

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; w++)
        writers.emplace_back([&, w] {
            // A connection for each thread, so that the commits really come from elsewhere and not
            // from the searching handle.
            DbHandle mine = 0;
            if (Open("Alpha/Acme", "names.nsf", &mine) != NOERROR) {
                failures++;
                return;
            }
            // The third writer stores its versions in batches of ten.
            bool batches = w == 2;
            for (int version = 1; !stop; version++)
                for (int i = w; i < kNotes && !stop; i += 3) {
                    // For the third writer, i = 2 gives 0 and opens a batch, and i = 29 gives 9
                    // and closes it. Notes of a batch are written some time before they are
                    // committed, which is where a stamp could slip behind a search that has
                    // already passed it.
                    if (batches && (i / 3) % 10 == 0 && NnBatchBegin(mine) != NOERROR)
                        failures++;
                    Status s =
                        Set(mine, ids[static_cast<size_t>(i)], "Version", std::to_string(version));
                    // A status with the retry flag is no failure: that version is left out and a
                    // later round stores a higher one. The test compares with what is stored in
                    // the end, so nothing is missed by this.
                    if (s != NOERROR && (s & STS_RETRY) == 0)
                        failures++;
                    // The last batch is shorter: i = 197 gives 5, but 197 + 3 reaches 200, so it
                    // is closed there.
                    if (batches && ((i / 3) % 10 == 9 || i + 3 >= kNotes || stop) &&
                        NnBatchEnd(mine, 1) != NOERROR)
                        failures++;
                }
            CloseDatabase(mine);
        });
    std::map<NoteId, int> last;
    int64_t since = 0;
    auto take = [&] {
        int64_t until = 0;
        for (const Seen &s : Search(db, NOTE_CLASS_DOCUMENT, since, &until)) {
            int v = atoi(Text(s.summary, "Version").c_str());
            // Keeps the highest version seen, so a note given twice, or an older version after a
            // newer one, does no harm.
            if (v > last[s.id])
                last[s.id] = v;
        }
        since = until;
    };
    for (int round = 0; round < 30; round++)
        take();
    stop = true;
    for (std::thread &t : writers)
        t.join();
    // The writers have ended by now, so this last search must bring whatever they committed after
    // the thirtieth.
    take();
    EXPECT_EQ(failures, 0);
    std::map<NoteId, int> stored;
    for (const Seen &s : Search(db))
        stored[s.id] = atoi(Text(s.summary, "Version").c_str());
    ASSERT_EQ(stored.size(), static_cast<size_t>(kNotes));
    // A version skipped between one `until` and the next search would leave `last` lower than what
    // a full search finds.
    for (const auto &[id, version] : stored)
        EXPECT_EQ(last[id], version) << "note " << id;
}

TEST_P(Contract, OpenGivesWhenDocumentsAndOtherNotesWereLastStored)
{
    DbHandle db = Create();
    // Opens the database a second time just to read the two times the open reports, and closes it
    // again. An ASSERT that fails in here leaves the lambda, not the test.
    auto times = [&](int64_t *dataModified, int64_t *nonData) {
        char path[MAXPATH];
        ASSERT_EQ(BuildNetPath("", "Alpha/Acme", "names.nsf", path), NOERROR);
        DbHandle other = 0;
        TimeStamp a = {0}, b = {0};
        ASSERT_EQ(NSFDbOpenExtended(path, 0, 0, nullptr, &other, &a, &b), NOERROR);
        CloseDatabase(other);
        *dataModified = a.micros;
        *nonData = b.micros;
    };
    int64_t data0, non0, data1, non1, data2, non2;
    times(&data0, &non0);
    Add(db, {{"Form", "Person"}});
    times(&data1, &non1);
    EXPECT_GT(data1, data0);
    // The two times move apart: a stored document moves the first and leaves the second, and the
    // form below does the reverse.
    EXPECT_EQ(non1, non0);
    Add(db, {{"$Title", "Person"}}, NOTE_CLASS_FORM);
    times(&data2, &non2);
    EXPECT_EQ(data2, data1);
    EXPECT_GT(non2, non1);
}

// What NnScanChanges hands its callback, note by note.
struct Change {
    NoteId id;
    bool deleted;
    std::map<std::string, std::string> items;
};

// Gathers each note with copies of its items. Item order is lost in the map, which is fine because
// the tests look items up by name.
Status CollectChange(void *param, const NnNoteInfo *note, const NnItemInfo *items, uint32_t count)
{
    Change change = {note->noteId, (note->flags & NN_NOTE_DELETED) != 0, {}};
    for (uint32_t i = 0; i < count; i++)
        change.items[std::string(items[i].name, items[i].nameLength)] =
            std::string(static_cast<const char *>(items[i].value), items[i].valueLength);
    static_cast<std::vector<Change> *>(param)->push_back(std::move(change));
    return NOERROR;
}

// `until` receives the stamp to pass as `since` next time; a `since` of 0 asks for everything and
// goes on as a null pointer.
std::vector<Change> Changes(DbHandle db, int64_t since, int64_t *until)
{
    std::vector<Change> changes;
    TimeStamp from = {since}, to = {0};
    Status status = NnScanChanges(db, NOTE_CLASS_DOCUMENT, since != 0 ? &from : nullptr,
                                  CollectChange, &changes, &to);
    EXPECT_EQ(status, NOERROR) << Hex(status);
    *until = to.micros;
    return changes;
}

// What NnCountChanges says the same scan gives; UINT32_MAX when it fails.
uint32_t CountOf(DbHandle db, int64_t since)
{
    TimeStamp from = {since};
    // Stays at a value no test expects, so a call that fails without setting it cannot pass for a
    // count of 0.
    uint32_t count = UINT32_MAX;
    Status status = NnCountChanges(db, NOTE_CLASS_DOCUMENT, since != 0 ? &from : nullptr, &count);
    EXPECT_EQ(status, NOERROR) << Hex(status);
    return count;
}

// A copy kept elsewhere learns from one stamp to the next what was stored
// and what was deleted, each once, and nothing else; the count of a scan
// is the number of notes it gives.
TEST_P(Contract, ChangesSinceAStampGiveStoresAndDeletesOnce)
{
    DbHandle db = Create();
    std::vector<NoteId> ids;
    for (const char *name : {"Ann", "Zo\xC3\xAB", "\xE6\x9D\x8E", "Bo"})
        ids.push_back(Add(db, {{"Form", "Person"}, {"LastName", name}}));
    // A form, which the document mask keeps out of both the counts and the scans below.
    Add(db, {{"$Title", "Person"}}, NOTE_CLASS_FORM);
    ASSERT_EQ(NnNoteDelete(db, ids[3]), NOERROR);

    int64_t first = 0, second = 0, third = 0;
    // Four documents were added and one deleted, which leaves 3.
    EXPECT_EQ(CountOf(db, 0), 3u);
    std::vector<Change> all = Changes(db, 0, &first);
    ASSERT_EQ(all.size(), 3u); // the live documents only: nothing deleted to learn yet
    EXPECT_EQ(all[1].items["LastName"], "Zo\xC3\xAB");
    EXPECT_FALSE(all[0].deleted || all[1].deleted || all[2].deleted);

    ASSERT_EQ(Set(db, ids[1], "SSOName", "CN=Zo\xC3\xAB Lee/O=Acme"), NOERROR);
    ASSERT_EQ(NnNoteDelete(db, ids[2]), NOERROR);
    // Since `first` there is now one update, one deletion and one new note, which makes the 3
    // changes expected.
    NoteId added = Add(db, {{"Form", "Person"}, {"LastName", "New"}});
    EXPECT_EQ(CountOf(db, first), 3u); // the deleted one counted too
    std::vector<Change> changed = Changes(db, first, &second);
    ASSERT_EQ(changed.size(), 3u);
    EXPECT_EQ(changed[0].id, ids[1]);
    EXPECT_FALSE(changed[0].deleted);
    EXPECT_EQ(changed[0].items["SSOName"], "CN=Zo\xC3\xAB Lee/O=Acme");
    // The whole note is given and not just the item that changed, so a copy can replace what it
    // holds. A deleted note comes with its ID and no items.
    EXPECT_EQ(changed[0].items["LastName"], "Zo\xC3\xAB");
    EXPECT_EQ(changed[1].id, ids[2]);
    EXPECT_TRUE(changed[1].deleted);
    EXPECT_TRUE(changed[1].items.empty());
    EXPECT_EQ(changed[2].id, added);
    EXPECT_FALSE(changed[2].deleted);
    EXPECT_GT(second, first);

    // The last stamp itself is not given again, which keeps a change from being taken twice. With
    // nothing new, the stamp handed back stays where it was.
    EXPECT_TRUE(Changes(db, second, &third).empty());
    EXPECT_EQ(third, second);
    EXPECT_EQ(CountOf(db, second), 0u);
    EXPECT_EQ(NnCountChanges(db, NOTE_CLASS_DOCUMENT, nullptr, nullptr), ERR_BAD_ARGUMENT);

    // The same name made again after a drop is another database.
    TimeStamp created = {0}, again = {0};
    ASSERT_EQ(NnDatabaseCreated(db, &created), NOERROR);
    EXPECT_GT(created.micros, 0);
    CloseDatabase(db);
    ASSERT_EQ(NnDropDatabase("Alpha/Acme", "names.nsf"), NOERROR);
    db = Create();
    ASSERT_EQ(NnDatabaseCreated(db, &again), NOERROR);
    // The later creation time is how the holder of a copy can tell that its stamps belong to a
    // database that is gone.
    EXPECT_GT(again.micros, created.micros);
    CloseDatabase(db);
}

// Waits for a change of `db` as a watcher does; -1 when the wait failed
// (*status, when given, receives its status).
int Woken(DbHandle db, uint32_t millis, Status *status = nullptr)
{
    // Starts at -1 so that a call that succeeds without setting it does not look like 0 for no
    // change or 1 for a change.
    int changed = -1;
    Status s = NnWaitForChange(db, millis, &changed);
    if (status != nullptr)
        *status = s;
    else
        EXPECT_EQ(s, NOERROR) << Hex(s);
    return s == NOERROR ? changed : -1;
}

// A watcher is woken by every commit that changes its database's notes,
// from another connection, once for a burst; never by a write rolled back
// or one that changed nothing, nor by another database of the same server
// or of another, whatever their names.  On SQLite the call says it has no
// such notice (dirctl watches the file there).
TEST_P(Contract, WaitForChangeWakesOnCommitsOfItsDatabaseOnly)
{
    const char *file = "\xE5\x90\x8D\xE7\xB0\xBF.nsf"; /* 名簿.nsf */
    DbHandle watcher = Create("Alpha/Acme", file);
    int changed = -1;
    if (strcmp(GetParam(), "sqlite") == 0) {
        // A refused wait still sets the result, to 0, so the caller does not read a change that
        // was never reported.
        EXPECT_EQ(NnWaitForChange(watcher, 0, &changed), ERR_UNSUPPORTED);
        EXPECT_EQ(changed, 0);
        CloseDatabase(watcher);
        return;
    }
    EXPECT_EQ(NnWaitForChange(watcher, 0, nullptr), ERR_BAD_ARGUMENT);
    // One neighbour shares the server and the other the file name. A watch that went by either
    // name alone would wake for one of them.
    DbHandle writer = 0, other = Create("Alpha/Acme", "names.nsf"),
             elsewhere = Create("B\xC3\xA9ta/Acme", file);
    ASSERT_EQ(Open("Alpha/Acme", file, &writer), NOERROR);
    NoteId ann = Add(writer, {{"Form", "Person"}, {"LastName", "Ann"}});
    EXPECT_EQ(Woken(watcher, 0), 0); // the watch starts: what came before is not seen
    struct Case {
        const char *what;
        std::function<void()> write;
        // What the wait should return: 1 for a change, 0 for none.
        int woken;
    } cases[] = {
        {"a new note",
         [&] {
             Add(writer, {{"Form", "Person"}, {"LastName", "Zo\xC3\xAB"}});
         },
         1},
        {"an update", [&] { EXPECT_EQ(Set(writer, ann, "SSOName", "CN=Ann/O=Acme"), NOERROR); }, 1},
        {"a burst of three",
         [&] {
             for (const char *name : {"A", "B", "C"})
                 Add(writer, {{"Form", "Person"}, {"LastName", name}});
         },
         1},
        {"a batch rolled back",
         [&] {
             // Writes a new note and an update before it is given up, so both kinds of write must
             // stay silent.
             ASSERT_EQ(NnBatchBegin(writer), NOERROR);
             Add(writer, {{"Form", "Person"}, {"LastName", "Gone"}});
             EXPECT_EQ(Set(writer, ann, "SSOName", "CN=Gone/O=Acme"), NOERROR);
             ASSERT_EQ(NnBatchEnd(writer, 0), NOERROR);
         },
         0},
        {"a batch that wrote nothing",
         [&] {
             ASSERT_EQ(NnBatchBegin(writer), NOERROR);
             ASSERT_EQ(NnBatchEnd(writer, 1), NOERROR);
         },
         0},
        {"a batch committed",
         [&] {
             ASSERT_EQ(NnBatchBegin(writer), NOERROR);
             Add(writer, {{"Form", "Person"}, {"LastName", "Kept"}});
             ASSERT_EQ(NnBatchEnd(writer, 1), NOERROR);
         },
         1},
        {"another database of the server",
         [&] {
             Add(other, {{"Form", "Person"}});
         },
         0},
        {"its name on another server",
         [&] {
             Add(elsewhere, {{"Form", "Person"}});
         },
         0},
        {"a deletion", [&] { EXPECT_EQ(NnNoteDelete(writer, ann), NOERROR); }, 1},
    };
    // The cases share one watcher and run in order. The deletion comes last because earlier cases
    // still update that note.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.write();
        // Every notice of the case has arrived after a moment, and one wait
        // takes them all; one that is not coming is given the same moment
        // and a wait more to show it would have.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // 10 seconds is just a limit, since a wait ends when the notice is there. With nothing
        // expected the wait runs its full 300 ms.
        EXPECT_EQ(Woken(watcher, c.woken ? 10000 : 300), c.woken);
        // Shows that the wait before took all there was, the burst of three included. A notice
        // left over would be counted against the next case.
        EXPECT_EQ(Woken(watcher, 0), 0);
    }
    CloseDatabase(writer);
    CloseDatabase(other);
    CloseDatabase(elsewhere);
    CloseDatabase(watcher);
}

// A wait with nothing to see lasts its time, on every backend that waits.
TEST_P(Contract, WaitForChangeTimesOutOnTime)
{
    DbHandle db = Create();
    if (strcmp(GetParam(), "sqlite") == 0) {
        CloseDatabase(db);
        GTEST_SKIP() << "SQLite gives no notice of a commit";
    }
    // Starts the watch beforehand, so that the time taken below is that of the wait and not of
    // setting it up.
    EXPECT_EQ(Woken(db, 0), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Woken(db, 400), 0);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
    // The cast cuts to whole milliseconds, so 400 means that at least the full time has passed.
    // The upper bound is loose to allow for a busy machine.
    EXPECT_GE(took, 400);
    EXPECT_LT(took, 5000);
    CloseDatabase(db);
}

// A watch whose connection the server ends says so at once, and the next
// wait starts it again and sees the next commit.
TEST_P(Contract, WaitForChangeReportsALostConnectionAndStartsAgain)
{
    DbHandle db = Create();
    if (strcmp(GetParam(), "sqlite") == 0) {
        CloseDatabase(db);
        GTEST_SKIP() << "SQLite gives no notice of a commit";
    }
    // The watch has to be running before its connection can be ended.
    EXPECT_EQ(Woken(db, 0), 0);
    // Finds the watcher by the text of its latest query. The statement contains the same word
    // itself, so its own process is left out, and it keeps to the current database so that others
    // on the server are not cut off.
    ToolRun ended = Psql(data->Location(),
                         "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE "
                         "datname = current_database() AND pid <> pg_backend_pid() AND query "
                         "LIKE '%pg_listening_channels%'");
    // Exactly one connection must match. With none ended, the wait below would run out quietly and
    // prove nothing.
    ASSERT_EQ(ended.out, "1\n") << ended.err;
    Status status = NOERROR;
    // The lost connection has to end the wait with a failure, which is different from the 0 of a
    // wait that saw nothing.
    EXPECT_EQ(Woken(db, 10000, &status), -1);
    EXPECT_EQ(status, ERR_CONNECTION_LOST | STS_SERVER) << Hex(status);
    // Starts the new watch before the note is added; a commit made earlier would not be seen.
    EXPECT_EQ(Woken(db, 0), 0);
    Add(db, {{"Form", "Person"}});
    EXPECT_EQ(Woken(db, 10000), 1);
    CloseDatabase(db);
}

INSTANTIATE_TEST_SUITE_P(Backends, Contract, testing::Values("sqlite", "postgres"),
                         [](const testing::TestParamInfo<const char *> &backend) {
                             // Names the tests after the backend instead of by number. gtest
                             // accepts letters, digits and underscores here, which both names keep
                             // to.
                             return std::string(backend.param);
                         });

} // namespace
