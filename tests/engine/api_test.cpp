// The directory API against the real engine: life cycle, network paths,
// opening, handles, notes and items, updates and searches.
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"

namespace
{

// Failures met while looking things up or storing carry this flag on top of their code, as in
// ERR_UNKNOWN_SERVER | kServer, while refused arguments, bad handles and unsupported options come
// back bare. The tests compare whole statuses, so a flag added or lost in the engine fails them.
// Engine tests start initialised once; Create then gives a database handle, Add stores a note and
// returns its id, and Value looks an item up by database and note id. Collect and Parse further
// down serve the search tests by copying what a callback was given and decoding it afterwards.
constexpr Status kServer = STS_SERVER;

// ---- life cycle -----------------------------------------------------------

TEST(Lifecycle, EveryCallNeedsInitialisationAndTerminateAloneIsHarmless)
{
    // A plain TEST, not an Engine one, because the calls below must run while no initialisation is
    // outstanding. Terminating twice also shows that an unmatched termination is accepted and not
    // counted against a later one.
    EXPECT_EQ(NotesTerminate(), NOERROR);
    EXPECT_EQ(NotesTerminate(), NOERROR);
    // Both handles start at a value that is not zero, so the checks for 0 further down prove that
    // a failed call clears its output.
    DbHandle db = 77;
    NoteHandle note = 77;
    EXPECT_EQ(NSFDbOpenExtended("names.nsf", 0, 0, nullptr, &db, nullptr, nullptr),
              ERR_NOT_INITIALISED);
    EXPECT_EQ(db, 0u);
    // Handle 1 was never given out, yet the answer is ERR_NOT_INITIALISED: the missing
    // initialisation is reported ahead of the bad handle.
    EXPECT_EQ(CloseDatabase(1), ERR_NOT_INITIALISED);
    EXPECT_EQ(NSFNoteOpen(1, 1, 0, &note), ERR_NOT_INITIALISED);
    EXPECT_EQ(note, 0u);
    EXPECT_EQ(NSFItemSetText(1, "A", "b", 1), ERR_NOT_INITIALISED);
    EXPECT_EQ(NSFNotesUpdate(1, 0), ERR_NOT_INITIALISED);
    EXPECT_EQ(CloseNote(1), ERR_NOT_INITIALISED);
    EXPECT_EQ(NnCreateDatabase("A", "names.nsf"), ERR_NOT_INITIALISED);
    EXPECT_EQ(
        NSFSearch(
            1, 0, nullptr, 0, NOTE_CLASS_ALL, nullptr,
            [](void *, const SEARCH_MATCH *, const ITEM_TABLE *) -> Status { return NOERROR; },
            nullptr, nullptr),
        ERR_NOT_INITIALISED);
    // The calls that need no store work without it.
    char path[MAXPATH];
    EXPECT_EQ(BuildNetPath("", "A", "names.nsf", path), NOERROR);
    char text[64];
    EXPECT_GT(LoadStatusText(0, ERR_BAD_HANDLE, text, sizeof text), 0);
}

TEST_F(Engine, EachInitialisationNeedsItsTerminationAndTheLastClosesTheHandles)
{
    DbHandle db = Create();
    // The fixture has initialised once already, so this makes two. The first termination leaves
    // one standing and the database handle still works; the second brings the count to zero.
    ASSERT_EQ(NotesInitExtended(0, nullptr), NOERROR);
    EXPECT_EQ(NotesTerminate(), NOERROR);
    NoteHandle note = 0;
    EXPECT_EQ(NnNoteCreate(db, NOTE_CLASS_DOCUMENT, &note), NOERROR) << "still initialised once";
    EXPECT_EQ(NotesTerminate(), NOERROR);
    // Without initialising again, the two closes below would report ERR_NOT_INITIALISED and say
    // nothing about the handles. Neither handle was closed by hand, and the note was not stored,
    // so it is the last termination that made them invalid.
    ASSERT_EQ(NotesInitExtended(0, nullptr), NOERROR);
    EXPECT_EQ(CloseDatabase(db), ERR_BAD_HANDLE);
    EXPECT_EQ(CloseNote(note), ERR_BAD_HANDLE);
}

// ---- network paths ----------------------------------------------------------

TEST(BuildNetPath, Table)
{
    const std::string longServer(200, 's');
    // The limit of 256 bytes includes the terminator. A server of 244 gives 244 + 2 for the
    // separator + 9 for names.nsf = 255 and fits; 245 gives 256 and leaves no room. An empty
    // server adds no separator, so a file name may use all 255.
    const struct {
        std::string server, file;
        Status status;
        std::string path;
    } cases[] = {
        {"", "names.nsf", NOERROR, "names.nsf"},
        {"Alpha/Acme", "names.nsf", NOERROR, "Alpha/Acme!!names.nsf"},
        {std::string(244, 's'), "names.nsf", NOERROR, std::string(244, 's') + "!!names.nsf"},
        {std::string(245, 's'), "names.nsf", ERR_PATH_TOO_LONG, ""},
        {"", std::string(255, 'f'), NOERROR, std::string(255, 'f')},
        {"", std::string(256, 'f'), ERR_PATH_TOO_LONG, ""},
        {std::string(5000, 's'), "names.nsf", ERR_PATH_TOO_LONG, ""},
        {"A!!B", "names.nsf", ERR_BAD_ARGUMENT, ""},
        {"Alpha", "", ERR_BAD_ARGUMENT, ""},
        {"Al\npha", "names.nsf", ERR_BAD_ARGUMENT, ""},
    };
    for (const auto &c : cases) {
        // Sixteen guard bytes follow the 256 the call may use. The whole buffer starts as '#', so
        // a write past the end or a missing terminator shows up as a difference.
        std::vector<char> path(MAXPATH + 16, '#');
        EXPECT_EQ(BuildNetPath("", c.server.c_str(), c.file.c_str(), path.data()), c.status)
            << c.server.size() << " " << c.file.size();
        // For the failing rows this expects an empty string, so the call has to write a terminator
        // even when it refuses its arguments.
        EXPECT_EQ(std::string(path.data()), c.path);
        EXPECT_EQ(std::string(path.begin() + MAXPATH, path.end()), std::string(16, '#'))
            << "wrote past 256 bytes";
    }
}

TEST(BuildNetPath, NullArgumentsEmptyThePath)
{
    // The old content is there to be cleared. It is put back before each further call, since the
    // previous one has just emptied the buffer.
    char path[MAXPATH] = "old";
    EXPECT_EQ(BuildNetPath("", nullptr, "names.nsf", path), ERR_BAD_ARGUMENT);
    EXPECT_EQ(path[0], '\0');
    strcpy(path, "old");
    EXPECT_EQ(BuildNetPath("", "A", nullptr, path), ERR_BAD_ARGUMENT);
    EXPECT_EQ(path[0], '\0');
    strcpy(path, "old");
    EXPECT_EQ(BuildNetPath(nullptr, "A", "names.nsf", path), ERR_BAD_ARGUMENT);
    EXPECT_EQ(path[0], '\0');
    // With no buffer there is nothing to empty, so the status is the whole result.
    EXPECT_EQ(BuildNetPath("", "A", "names.nsf", nullptr), ERR_BAD_ARGUMENT);
}

// A caller that goes on to open the path a failed build left empty is told
// why the build failed; an empty path of its own is a missing argument.
TEST_F(Engine, OpeningThePathAFailedBuildLeftSaysWhy)
{
    // The first name is too long by itself. The second passes the limit only once joined: 245 + 2
    // + 9 = 256, with no byte left for the terminator.
    const std::string tooLong(300, 's'), overPath(245, 's');
    // The rows run in order on one thread, so the third must report its own failure and not the
    // ERR_PATH_TOO_LONG of the row before. "Alpha!" joined to the file would read
    // Alpha!!!names.nsf, where the separator could be found in two places.
    const struct {
        const char *server; // nullptr: no build before the open
        Status status;
    } cases[] = {
        {tooLong.c_str(), ERR_PATH_TOO_LONG},
        {overPath.c_str(), ERR_PATH_TOO_LONG},
        {"Alpha!", ERR_BAD_ARGUMENT},
        {"Alpha", ERR_BAD_ARGUMENT}, // built, then an empty path of the caller's
        {nullptr, ERR_BAD_ARGUMENT},
    };
    for (const auto &c : cases) {
        char path[MAXPATH];
        if (c.server != nullptr)
            BuildNetPath("", c.server, "names.nsf", path);
        DbHandle db = 0;
        // The open is given a literal empty string and not the buffer that was built, so the
        // reason can't be tied to the buffer's address. It has to come from what the library
        // remembers of the build.
        EXPECT_EQ(NSFDbOpenExtended("", DBOPEN_SHARED, 0, nullptr, &db, nullptr, nullptr), c.status)
            << (c.server != nullptr ? std::string(c.server).substr(0, 20) : "no build");
    }
    // The failure is the building thread's own: another thread's open of
    // an empty path is not told of it.
    char path[MAXPATH];
    // The failed build is needed for two things: it leaves a reason behind on this thread, and it
    // empties path, which is uninitialised until then and is read by the other thread.
    ASSERT_EQ(BuildNetPath("", tooLong.c_str(), "names.nsf", path), ERR_PATH_TOO_LONG);
    Status other = NOERROR;
    // The join comes before other is read, so the thread's result is complete and the locals it
    // captured by reference are still alive.
    std::thread([&] {
        DbHandle db = 0;
        other = NSFDbOpenExtended(path, DBOPEN_SHARED, 0, nullptr, &db, nullptr, nullptr);
    }).join();
    EXPECT_EQ(other, ERR_BAD_ARGUMENT);
}

// ---- opening ----------------------------------------------------------------

TEST_F(Engine, OpenFindsServerAndFileWithoutRegardToCaseAndGivesTheTimes)
{
    DbHandle db = Create("Alpha/Acme", "names.nsf");
    DbHandle again = 0;
    TimeStamp dataTime = {}, nonData = {};
    // Server and file both differ in case from the names given to Create. The second open of the
    // same database must still find it, and must give a handle of its own.
    ASSERT_EQ(NSFDbOpenExtended("ALPHA/acme!!NAMES.NSF", DBOPEN_SHARED, 0, nullptr, &again,
                                &dataTime, &nonData),
              NOERROR);
    EXPECT_NE(again, db);
    EXPECT_GT(dataTime.micros, 0);
    EXPECT_GT(nonData.micros, 0);

    // Storing a document moves the data time only; another class the other.
    Add(db, {{"Form", "Person"}});
    // The times are handed out by an open, so reading them after a store takes another open. The
    // comparison with the earlier time is strict: a store has to move the stamp forward even if
    // the clock has not visibly moved.
    DbHandle third = 0;
    TimeStamp data2 = {}, nonData2 = {};
    ASSERT_EQ(NSFDbOpenExtended("Alpha/Acme!!names.nsf", 0, 0, nullptr, &third, &data2, &nonData2),
              NOERROR);
    EXPECT_GT(data2.micros, dataTime.micros);
    EXPECT_EQ(nonData2.micros, nonData.micros);
    // A view is not a document, so this time the roles are swapped: the data time must stay
    // exactly equal and the other one must advance.
    Add(db, {{"$Title", "View"}}, NOTE_CLASS_VIEW);
    DbHandle fourth = 0;
    TimeStamp data3 = {}, nonData3 = {};
    ASSERT_EQ(NSFDbOpenExtended("Alpha/Acme!!names.nsf", 0, 0, nullptr, &fourth, &data3, &nonData3),
              NOERROR);
    EXPECT_EQ(data3.micros, data2.micros);
    EXPECT_GT(nonData3.micros, nonData2.micros);
}

TEST_F(Engine, TheLocalServerIsTheEmptyName)
{
    // An empty server name is stored like any other, and both "names.nsf" and "!!names.nsf" lead
    // to it. A named server that is not known does not fall back to it, as the last check shows.
    DbHandle db = Create("", "names.nsf");
    Add(db, {{"Form", "Person"}});
    DbHandle again = 0;
    EXPECT_EQ(NSFDbOpenExtended("names.nsf", DBOPEN_SHARED, 0, nullptr, &again, nullptr, nullptr),
              NOERROR);
    EXPECT_EQ(NSFDbOpenExtended("!!names.nsf", 0, 0, nullptr, &again, nullptr, nullptr), NOERROR);
    EXPECT_EQ(Open("Alpha", "names.nsf", &again), ERR_UNKNOWN_SERVER | kServer);
}

TEST_F(Engine, OpenFailuresHaveTheirOwnStatuses)
{
    Create("Alpha/Acme", "names.nsf");
    std::string tooLong(300, 'x');
    // Just one database exists, on Alpha/Acme, so a bare names.nsf is an unknown server and not a
    // missing file. File names are looked up as names, not as paths on disk: neither a ../ path
    // nor the name of the storage file in the data folder opens anything.
    const struct {
        const char *path;
        uint16_t options;
        uint32_t namesList;
        Status status;
    } cases[] = {
        {"Beta/Acme!!names.nsf", DBOPEN_SHARED, 0, ERR_UNKNOWN_SERVER | kServer},
        {"Alpha/Acme!!other.nsf", DBOPEN_SHARED, 0, ERR_NO_SUCH_DATABASE | kServer},
        {"names.nsf", DBOPEN_SHARED, 0, ERR_UNKNOWN_SERVER | kServer},
        {"Alpha/Acme!!../names.nsf", DBOPEN_SHARED, 0, ERR_NO_SUCH_DATABASE | kServer},
        {"Alpha/Acme!!db-000001.sqlite", DBOPEN_SHARED, 0, ERR_NO_SUCH_DATABASE | kServer},
        {"Alpha/Acme!!", DBOPEN_SHARED, 0, ERR_BAD_ARGUMENT},
        {"", DBOPEN_SHARED, 0, ERR_BAD_ARGUMENT},
        {tooLong.c_str(), DBOPEN_SHARED, 0, ERR_PATH_TOO_LONG},
        {"Alpha/Acme!!names.nsf", 0x0001, 0, ERR_UNSUPPORTED},
        {"Alpha/Acme!!names.nsf", DBOPEN_SHARED, 5, ERR_UNSUPPORTED},
    };
    for (const auto &c : cases) {
        // Handle and time start at values other than zero, so each failing row also proves that
        // both are cleared. The last argument is null, which shows that a caller may leave out a
        // time it does not want.
        DbHandle db = 99;
        TimeStamp t = {7};
        EXPECT_EQ(NSFDbOpenExtended(c.path, c.options, c.namesList, nullptr, &db, &t, nullptr),
                  c.status)
            << c.path;
        EXPECT_EQ(db, 0u);
        EXPECT_EQ(t.micros, 0);
    }
    // The place for the handle is required even when the path is good: the second call differs
    // from the first in having a valid path and fails in the same way.
    EXPECT_EQ(NSFDbOpenExtended(nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr),
              ERR_BAD_ARGUMENT);
    EXPECT_EQ(NSFDbOpenExtended("names.nsf", 0, 0, nullptr, nullptr, nullptr, nullptr),
              ERR_BAD_ARGUMENT);
}

// The buffer is exactly MAXPATH bytes on the heap, so a read of one more byte leaves the
// allocation and a memory checker can report it.
TEST_F(Engine, APathOfExactly256BytesIsNeverReadPast)
{
    // No terminator within the 256 bytes: too long, and nothing after is read.
    std::vector<char> path(MAXPATH, 'p');
    DbHandle db = 0;
    EXPECT_EQ(NSFDbOpenExtended(path.data(), 0, 0, nullptr, &db, nullptr, nullptr),
              ERR_PATH_TOO_LONG);
}

TEST_F(Engine, OpeningNeverCreatesAnything)
{
    // No Create here, unlike most Engine tests: the data folder exists but holds no catalogue,
    // which is the state the first open has to leave alone.
    DbHandle db = 0;
    // An empty data directory: no directory is there, and it stays empty.
    EXPECT_EQ(Open("Alpha", "names.nsf", &db), ERR_NO_DIRECTORY | kServer);
    EXPECT_FALSE(FileExists(data + "/catalogue.sqlite"));

    // A data directory that does not exist stays missing.
    NotesTerminate();
    std::string missing = data + "/missing";
    // The variable is changed between termination and the next initialisation, so the new folder
    // is in place when NotesInitExtended runs. The pair also leaves the count at one, as the
    // fixture had it.
    setenv("NNOTES_DATA", missing.c_str(), 1);
    ASSERT_EQ(NotesInitExtended(0, nullptr), NOERROR);
    // A missing data folder has its own status, apart from the ERR_NO_DIRECTORY above for a folder
    // that is there but empty.
    EXPECT_EQ(Open("Alpha", "names.nsf", &db), ERR_DATA_DIRECTORY | kServer);
    EXPECT_FALSE(FileExists(missing));
}

TEST_F(Engine, CreateRefusesADuplicateAndNamesThatCannotBeOpened)
{
    EXPECT_EQ(NnCreateDatabase("Alpha/Acme", "names.nsf"), NOERROR);
    // The duplicate is found without regard to case, in the same way as open finds a database. If
    // create were stricter, two databases could exist that one path names equally well.
    EXPECT_EQ(NnCreateDatabase("ALPHA/ACME", "Names.NSF"), ERR_DB_EXISTS | kServer);
    EXPECT_EQ(NnCreateDatabase("Alpha/Acme", "other.nsf"), NOERROR);
    EXPECT_EQ(NnCreateDatabase("A!!B", "names.nsf"), ERR_BAD_ARGUMENT);
    EXPECT_EQ(NnCreateDatabase("Alpha", ""), ERR_BAD_ARGUMENT);
    // 250 + 2 + 9 = 261 bytes is more than a path can hold, so create refuses a pair that could
    // not be opened afterwards.
    EXPECT_EQ(NnCreateDatabase(std::string(250, 's').c_str(), "names.nsf"), ERR_PATH_TOO_LONG);
    EXPECT_EQ(NnCreateDatabase(nullptr, "names.nsf"), ERR_BAD_ARGUMENT);
    // Folders 0700, files 0600.
    struct stat st;
    // This folder was there before the create, so its presence is all that is checked. The mode of
    // a folder the engine makes itself is tested in CreateMakesTheDataDirectoryPrivate.
    ASSERT_EQ(stat(data.c_str(), &st), 0);
    ASSERT_EQ(stat((data + "/catalogue.sqlite").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds, leaving the permissions to
    // compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(File().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Engine, CreateMakesTheDataDirectoryPrivate)
{
    NotesTerminate();
    // Two levels are missing, so create has to make the parent as well. This is the counterpart of
    // OpeningNeverCreatesAnything, where a missing folder stays missing.
    std::string nested = data + "/a/b";
    setenv("NNOTES_DATA", nested.c_str(), 1);
    ASSERT_EQ(NotesInitExtended(0, nullptr), NOERROR);
    ASSERT_EQ(NnCreateDatabase("Alpha", "names.nsf"), NOERROR);
    struct stat st;
    ASSERT_EQ(stat(nested.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// ---- handles ----------------------------------------------------------------

TEST_F(Engine, MisusedHandlesFailWithoutHarm)
{
    DbHandle db = Create();
    NoteId id = Add(db, {{"Form", "Person"}});
    NoteHandle note = 0;
    ASSERT_EQ(NSFNoteOpen(db, id, 0, &note), NOERROR);
    DbHandle closed = 0;
    ASSERT_EQ(Open("Alpha/Acme", "names.nsf", &closed), NOERROR);
    ASSERT_EQ(CloseDatabase(closed), NOERROR);

    // 0, invented, closed, and the other kind of handle.
    for (DbHandle bad : {DbHandle(0), DbHandle(123456), closed, DbHandle(note), DbHandle(~0u)}) {
        // A value other than zero, so that the check after NSFNoteOpen shows the output cleared
        // for a bad database handle too.
        NoteHandle out = 5;
        EXPECT_EQ(CloseDatabase(bad), ERR_BAD_HANDLE) << bad;
        EXPECT_EQ(NSFNoteOpen(bad, id, 0, &out), ERR_BAD_HANDLE) << bad;
        EXPECT_EQ(out, 0u);
        EXPECT_EQ(
            NSFSearch(
                bad, 0, nullptr, 0, NOTE_CLASS_ALL, nullptr,
                [](void *, const SEARCH_MATCH *, const ITEM_TABLE *) -> Status { return NOERROR; },
                nullptr, nullptr),
            ERR_BAD_HANDLE);
        EXPECT_EQ(NnNoteCreate(bad, NOTE_CLASS_DOCUMENT, &out), ERR_BAD_HANDLE);
    }
    // The database handle stands in for a note here, as the note handle did for a database above.
    // A number must therefore be valid for one kind only.
    for (NoteHandle bad : {NoteHandle(0), NoteHandle(123456), NoteHandle(db)}) {
        EXPECT_EQ(NSFItemSetText(bad, "A", "b", 1), ERR_BAD_HANDLE) << bad;
        EXPECT_EQ(NSFNotesUpdate(bad, 0), ERR_BAD_HANDLE) << bad;
        EXPECT_EQ(CloseNote(bad), ERR_BAD_HANDLE) << bad;
    }
    // That this close succeeds proves the wrong calls did no damage: the note's number was passed
    // to CloseDatabase above and the note is still open.
    ASSERT_EQ(CloseNote(note), NOERROR);
    EXPECT_EQ(CloseNote(note), ERR_BAD_HANDLE);
    EXPECT_EQ(NSFItemSetText(note, "A", "b", 1), ERR_BAD_HANDLE);
}

TEST_F(Engine, AClosedHandleStaysInvalidWhenOthersAreOpened)
{
    Create();
    DbHandle first = 0, second = 0;
    ASSERT_EQ(Open("Alpha/Acme", "names.nsf", &first), NOERROR);
    ASSERT_EQ(CloseDatabase(first), NOERROR);
    ASSERT_EQ(Open("Alpha/Acme", "names.nsf", &second), NOERROR);
    // If the number were given out again, a caller still holding the old handle would close the
    // new one. The two closes that follow check this from the other side: the old handle fails and
    // the second is still open to be closed.
    EXPECT_NE(second, first);
    EXPECT_EQ(CloseDatabase(first), ERR_BAD_HANDLE);
    EXPECT_EQ(CloseDatabase(second), NOERROR);
}

TEST_F(Engine, ClosingADatabaseClosesItsNotes)
{
    DbHandle db = Create();
    NoteId id = Add(db, {{"Form", "Person"}});
    NoteHandle note = 0;
    ASSERT_EQ(NSFNoteOpen(db, id, 0, &note), NOERROR);
    ASSERT_EQ(CloseDatabase(db), NOERROR);
    // The note was not closed by itself, yet its handle is dead once its database is closed. Code
    // that closes the database first gets ERR_BAD_HANDLE from a later CloseNote.
    EXPECT_EQ(NSFItemSetText(note, "A", "b", 1), ERR_BAD_HANDLE);
    EXPECT_EQ(NSFNotesUpdate(note, 0), ERR_BAD_HANDLE);
    EXPECT_EQ(CloseNote(note), ERR_BAD_HANDLE);
}

// ---- notes and items --------------------------------------------------------

TEST_F(Engine, NoteIdsIncreaseAndAreNeverReused)
{
    DbHandle db = Create();
    NoteId a = Add(db, {{"Form", "Person"}});
    NoteId b = Add(db, {{"Form", "Person"}});
    EXPECT_GT(a, 0u);
    EXPECT_GT(b, a);
    // Deleting the newest note is the hard case: an id taken as the highest remaining one plus one
    // would hand b out again.
    ASSERT_EQ(NnNoteDelete(db, b), NOERROR);
    NoteId c = Add(db, {{"Form", "Person"}});
    EXPECT_GT(c, b);
    // Ids keep the top bit clear; NoteOpenStatuses expects 0x80000000 to be a missing note.
    EXPECT_LT(c, 0x80000000u);
    // And after the database was closed and opened again.
    ASSERT_EQ(NnNoteDelete(db, c), NOERROR);
    CloseDatabase(db);
    // The note with the highest id is deleted before the database is closed, so the next id must
    // come from something stored and not from the notes that remain or from memory.
    ASSERT_EQ(Open("Alpha/Acme", "names.nsf", &db), NOERROR);
    EXPECT_GT(Add(db, {{"Form", "Person"}}), c);
}

TEST_F(Engine, NoteOpenStatuses)
{
    DbHandle db = Create();
    NoteId id = Add(db, {{"Form", "Person"}});
    NoteId gone = Add(db, {{"Form", "Person"}});
    ASSERT_EQ(NnNoteDelete(db, gone), NOERROR);
    // A deleted note is told apart from one that was never there. gone is the last id given out,
    // so gone + 1 has not been used yet. Ids with the top bit set are merely missing, while an
    // unknown flag is refused without the server flag.
    const struct {
        NoteId id;
        uint16_t flags;
        Status status;
    } cases[] = {
        {id, 0, NOERROR},
        {gone, 0, ERR_NOTE_DELETED | kServer},
        {gone + 1, 0, ERR_NOTE_MISSING | kServer},
        {0, 0, ERR_NOTE_MISSING | kServer},
        {0x80000000u, 0, ERR_NOTE_MISSING | kServer},
        {0xffffffffu, 0, ERR_NOTE_MISSING | kServer},
        {id, 0x0001, ERR_UNSUPPORTED},
    };
    for (const auto &c : cases) {
        NoteHandle note = 99;
        EXPECT_EQ(NSFNoteOpen(db, c.id, c.flags, &note), c.status) << c.id;
        EXPECT_EQ(note != 0, c.status == NOERROR);
        // For the failing rows this passes handle 0, which CloseNote answers with ERR_BAD_HANDLE
        // and nothing else, so the loop need not tell the rows apart.
        CloseNote(note);
    }
    EXPECT_EQ(NSFNoteOpen(db, id, 0, nullptr), ERR_BAD_ARGUMENT);
    EXPECT_EQ(NnNoteDelete(db, gone), ERR_NOTE_DELETED | kServer);
    EXPECT_EQ(NnNoteDelete(db, gone + 1), ERR_NOTE_MISSING | kServer);
}

TEST_F(Engine, SetTextReplacesEveryItemOfTheNameInPlace)
{
    DbHandle db = Create();
    NoteId id = Add(db, {{"Form", "Person"}, {"FirstName", "Ann"}, {"LastName", "Lee"}});
    NoteHandle note = 0;
    ASSERT_EQ(NSFNoteOpen(db, id, 0, &note), NOERROR);
    // A second item of the same name, as an older store may hold, is replaced too.
    ASSERT_EQ(NnItemSet(note, "Extra", TYPE_TEXT, "x", 1, 0), NOERROR);
    // The item was stored as FirstName. The name is matched without regard to case, but the
    // spelling of this call replaces the old one, while the item keeps its second place.
    ASSERT_EQ(NSFItemSetText(note, "FIRSTNAME", "Mary", 4), NOERROR);
    ASSERT_EQ(NSFNotesUpdate(note, 0), NOERROR);
    CloseNote(note);
    ASSERT_EQ(NSFNoteOpen(db, id, 0, &note), NOERROR);
    std::vector<std::string> names;
    NnItemInfo item;
    // The loop ends at the first index that has no item. The note was closed and opened again
    // before it, so the names come from the store and not from the edited copy.
    for (uint32_t i = 0; NnItemGet(note, i, &item) == NOERROR; i++) {
        // Name and value are taken by their lengths, which works whether or not a terminator
        // follows them.
        names.emplace_back(item.name, item.nameLength);
        if (names.back() == "FIRSTNAME") {
            EXPECT_EQ(item.type, TYPE_TEXT);
            EXPECT_EQ(item.summary, 1);
            EXPECT_EQ(std::string(static_cast<const char *>(item.value), item.valueLength), "Mary");
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Form", "FIRSTNAME", "LastName", "Extra"}));
    CloseNote(note);
}

TEST_F(Engine, TextBytesAreStoredUnchangedAndLengthIsAuthoritative)
{
    DbHandle db = Create();
    // The length 9 has to be given: built from the literal alone, the string would stop at the
    // zero byte after "a".
    const std::string bytes("a\0b\xff\r\n\"\xc3\xa9", 9);
    NoteHandle note = 0;
    ASSERT_EQ(NnNoteCreate(db, NOTE_CLASS_DOCUMENT, &note), NOERROR);
    ASSERT_EQ(NSFItemSetText(note, "Bytes", bytes.data(), 9), NOERROR);
    ASSERT_EQ(NSFItemSetText(note, "Cut", "abcdef", 3), NOERROR);
    // A null value is accepted when the length is 0. With length 3 the same pointer is
    // ERR_BAD_ARGUMENT, as SetTextRefusesBadNamesAndValuesAndChangesNothing checks.
    ASSERT_EQ(NSFItemSetText(note, "Empty", nullptr, 0), NOERROR);
    ASSERT_EQ(NSFItemSetText(note, "Max", std::string(MAXTEXTVALUE, 'm').data(), MAXTEXTVALUE),
              NOERROR);
    ASSERT_EQ(NSFNotesUpdate(note, 0), NOERROR);
    NnNoteInfo info;
    NnNoteGetInfo(note, &info);
    CloseNote(note);
    EXPECT_EQ(Value(db, info.noteId, "Bytes"), bytes);
    EXPECT_EQ(Value(db, info.noteId, "Cut"), "abc");
    EXPECT_EQ(Value(db, info.noteId, "Empty"), "");
    EXPECT_EQ(Value(db, info.noteId, "Max").size(), size_t(MAXTEXTVALUE));
}

TEST_F(Engine, SetTextRefusesBadNamesAndValuesAndChangesNothing)
{
    DbHandle db = Create();
    NoteId id = Add(db, {{"Form", "Person"}});
    NoteHandle note = 0;
    ASSERT_EQ(NSFNoteOpen(db, id, 0, &note), NOERROR);
    std::string big(MAXTEXTVALUE + 1, 'v');
    EXPECT_EQ(NSFItemSetText(note, "Form", big.data(), MAXTEXTVALUE + 1), ERR_VALUE_TOO_LONG);
    // The length is judged before the pointer: null with a huge length is too long, and null with
    // length 3 on the next line is a bad argument.
    EXPECT_EQ(NSFItemSetText(note, "Form", nullptr, 0xffffffffu), ERR_VALUE_TOO_LONG);
    EXPECT_EQ(NSFItemSetText(note, "Form", nullptr, 3), ERR_BAD_ARGUMENT);
    EXPECT_EQ(NSFItemSetText(note, "", "x", 1), ERR_BAD_ITEM_NAME);
    EXPECT_EQ(NSFItemSetText(note, std::string(256, 'n').c_str(), "x", 1), ERR_BAD_ITEM_NAME);
    EXPECT_EQ(NSFItemSetText(note, nullptr, "x", 1), ERR_BAD_ARGUMENT);
    EXPECT_EQ(NSFItemSetText(note, std::string(255, 'n').c_str(), "x", 1), NOERROR);
    NnNoteInfo info;
    NnNoteGetInfo(note, &info);
    // Form and the item with the name of 255 bytes make two. A refused call that had added or
    // removed an item would change the count.
    EXPECT_EQ(info.itemCount, 2u);
    ASSERT_EQ(NSFNotesUpdate(note, 0), NOERROR);
    CloseNote(note);
    EXPECT_EQ(Value(db, id, "Form"), "Person");
}

TEST_F(Engine, AnUpdateChangedByOthersSinceItWasOpenedConflicts)
{
    DbHandle db = Create();
    NoteId id = Add(db, {{"SSOName", "old"}});
    NoteHandle mine = 0, theirs = 0;
    // Both handles start from the same stored version. The update through theirs moves the store
    // on, and that leaves mine out of date.
    ASSERT_EQ(NSFNoteOpen(db, id, 0, &mine), NOERROR);
    ASSERT_EQ(NSFNoteOpen(db, id, 0, &theirs), NOERROR);
    ASSERT_EQ(NSFItemSetText(theirs, "SSOName", "theirs", 6), NOERROR);
    ASSERT_EQ(NSFNotesUpdate(theirs, 0), NOERROR);
    // The same holder may store again: its version moved with the update.
    ASSERT_EQ(NSFItemSetText(theirs, "Other", "x", 1), NOERROR);
    ASSERT_EQ(NSFNotesUpdate(theirs, 0), NOERROR);

    ASSERT_EQ(NSFItemSetText(mine, "SSOName", "mine", 4), NOERROR);
    // Besides the server flag the conflict carries STS_RETRY, so a check for ERR_NOTE_CONFLICT |
    // kServer alone would not match.
    EXPECT_EQ(NSFNotesUpdate(mine, 0), ERR_NOTE_CONFLICT | STS_SERVER | STS_RETRY);
    EXPECT_EQ(Value(db, id, "SSOName"), "theirs");
    EXPECT_EQ(NSFNotesUpdate(mine, 0x0100), ERR_UNSUPPORTED);
    EXPECT_EQ(NSFNotesUpdate(mine, UPDATE_FORCE), NOERROR);
    EXPECT_EQ(Value(db, id, "SSOName"), "mine");
    // A forced update writes the holder's whole copy and merges nothing. Other was added through
    // theirs after mine was opened, so it is gone.
    EXPECT_EQ(Value(db, id, "Other"), "<absent>");

    ASSERT_EQ(NnNoteDelete(db, id), NOERROR);
    // Force gets past a conflict but not past a deletion: a deleted note can't be brought back by
    // storing an old copy of it.
    EXPECT_EQ(NSFNotesUpdate(mine, 0), ERR_NOTE_DELETED | kServer);
    EXPECT_EQ(NSFNotesUpdate(mine, UPDATE_FORCE), ERR_NOTE_DELETED | kServer);
    CloseNote(mine);
    CloseNote(theirs);
}

TEST_F(Engine, TypedItemsRoundTripAndCheckTheirEncoding)
{
    DbHandle db = Create();
    NoteHandle note = 0;
    ASSERT_EQ(NnNoteCreate(db, NOTE_CLASS_DOCUMENT, &note), NOERROR);
    double number = 1.5;
    // A list is a count, one length per entry and then the text, with the numbers in two bytes,
    // low byte first. Here that is 2 entries of 1 and 2 bytes, "a" and "bc": 2 + 4 + 3 = 9 bytes.
    // Passing one byte less below no longer matches the lengths and is refused.
    const unsigned char list[] = {2, 0, 1, 0, 2, 0, 'a', 'b', 'c'};
    ASSERT_EQ(NnItemSet(note, "Number", TYPE_NUMBER, &number, 8, 1), NOERROR);
    ASSERT_EQ(NnItemSet(note, "List", TYPE_TEXT_LIST, list, sizeof list, 1), NOERROR);
    ASSERT_EQ(NnItemSet(note, "Hidden", TYPE_TEXT, "h", 1, 0), NOERROR);
    EXPECT_EQ(NnItemSet(note, "Bad", TYPE_NUMBER, &number, 4, 1), ERR_BAD_ARGUMENT);
    EXPECT_EQ(NnItemSet(note, "Bad", TYPE_TEXT_LIST, list, sizeof list - 1, 1), ERR_BAD_ARGUMENT);
    EXPECT_EQ(NnItemSet(note, "Bad", 0x7777, "x", 1, 1), ERR_BAD_ARGUMENT);
    ASSERT_EQ(NSFNotesUpdate(note, 0), NOERROR);
    NnNoteInfo info;
    NnNoteGetInfo(note, &info);
    CloseNote(note);
    ASSERT_EQ(NSFNoteOpen(db, info.noteId, 0, &note), NOERROR);
    NnItemInfo item;
    ASSERT_EQ(NnItemGet(note, 0, &item), NOERROR);
    EXPECT_EQ(item.type, TYPE_NUMBER);
    ASSERT_EQ(item.valueLength, 8u);
    // Comparing bytes avoids reading the value through a double pointer, which would need it to be
    // aligned.
    EXPECT_EQ(memcmp(item.value, &number, 8), 0);
    ASSERT_EQ(NnItemGet(note, 1, &item), NOERROR);
    EXPECT_EQ(item.type, TYPE_TEXT_LIST);
    EXPECT_EQ(std::string(static_cast<const char *>(item.value), item.valueLength),
              std::string(reinterpret_cast<const char *>(list), sizeof list));
    ASSERT_EQ(NnItemGet(note, 2, &item), NOERROR);
    EXPECT_EQ(item.summary, 0);
    // Three items were accepted, so index 3 is the first without one. The refused "Bad" items left
    // nothing behind.
    EXPECT_EQ(NnItemGet(note, 3, &item), ERR_ITEM_MISSING);
    EXPECT_EQ(NnItemDelete(note, "hidden"), NOERROR);
    EXPECT_EQ(NnItemDelete(note, "hidden"), ERR_ITEM_MISSING);
    CloseNote(note);
}

TEST_F(Engine, ABatchIsOneTransaction)
{
    DbHandle db = Create();
    // A second handle on the same database serves as the outside observer, because the one that
    // began the batch is the one doing the writing.
    DbHandle other = 0;
    ASSERT_EQ(Open("Alpha/Acme", "names.nsf", &other), NOERROR);
    auto count = [&](DbHandle h) {
        long n = 0;
        // The search takes a plain function pointer, so the callback can't capture n and reaches
        // it through the parameter pointer.
        NSFSearch(
            h, 0, nullptr, 0, NOTE_CLASS_ALL, nullptr,
            [](void *p, const SEARCH_MATCH *, const ITEM_TABLE *) -> Status {
                ++*static_cast<long *>(p);
                return NOERROR;
            },
            &n, nullptr);
        return n;
    };
    ASSERT_EQ(NnBatchBegin(db), NOERROR);
    // Batches do not nest. The refused call leaves the first batch open, and the two notes added
    // next still belong to it.
    EXPECT_EQ(NnBatchBegin(db), ERR_BAD_ARGUMENT);
    Add(db, {{"Form", "Person"}});
    Add(db, {{"Form", "Person"}});
    EXPECT_EQ(count(other), 0) << "not visible before the commit";
    // The second argument decides the outcome: 0 discards the batch, 1 commits it as further down.
    ASSERT_EQ(NnBatchEnd(db, 0), NOERROR);
    EXPECT_EQ(count(other), 0) << "discarded";
    ASSERT_EQ(NnBatchBegin(db), NOERROR);
    NoteId id = Add(db, {{"Form", "Person"}});
    ASSERT_EQ(NnBatchEnd(db, 1), NOERROR);
    EXPECT_EQ(count(other), 1);
    EXPECT_EQ(NnBatchEnd(db, 1), ERR_BAD_ARGUMENT);
    EXPECT_EQ(Value(other, id, "Form"), "Person");
    EXPECT_GT(Add(db, {{"Form", "Person"}}), id);
}

// ---- search -----------------------------------------------------------------

struct Seen {
    NoteId id;
    // Match and summary are kept as copies, so a test can examine them after the search has
    // returned without relying on pointers handed to the callback.
    SEARCH_MATCH match;
    std::vector<unsigned char> summary;
};

Status Collect(void *param, const SEARCH_MATCH *match, const ITEM_TABLE *summary)
{
    auto *seen = static_cast<std::vector<Seen> *>(param);
    const unsigned char *b = reinterpret_cast<const unsigned char *>(summary);
    // The first two bytes give the length of the whole buffer, low byte first and header included:
    // an empty buffer starts 4, 0. They are read as bytes so that the check does not lean on the
    // layout of ITEM_TABLE.
    size_t length = b[0] | b[1] << 8;
    seen->push_back({match->noteId, *match, std::vector<unsigned char>(b, b + length)});
    return NOERROR;
}

// The (name, value) pairs of a summary buffer, walked by hand.
std::vector<std::pair<std::string, std::string>> Parse(const std::vector<unsigned char> &b)
{
    std::vector<std::pair<std::string, std::string>> items;
    // After the length comes the number of items, so the first one starts at 4. Each has 6 bytes
    // ahead of its name, of which the two lengths are used here. Form/Person takes 6 + 4 + 6 = 16
    // and FirstName/Ann 6 + 9 + 3 = 18, so a buffer with both ends at 4 + 16 + 18 = 38.
    size_t count = b[2] | b[3] << 8, at = 4;
    for (size_t i = 0; i < count; i++) {
        size_t name = b[at] | b[at + 1] << 8, value = b[at + 2] | b[at + 3] << 8;
        const char *p = reinterpret_cast<const char *>(b.data() + at + 6);
        items.emplace_back(std::string(p, name), std::string(p + name, value));
        at += 6 + name + value;
    }
    // The walk must stop exactly at the end, which catches a wrong length as well as bytes left
    // over.
    EXPECT_EQ(at, b.size());
    return items;
}

TEST_F(Engine, SearchDeliversLiveNotesOfTheMaskInIdOrderWithTheirSummaries)
{
    DbHandle db = Create();
    NoteId a = Add(db, {{"Form", "Person"}, {"FirstName", "Ann"}});
    NoteId view = Add(db, {{"$Title", "People"}}, NOTE_CLASS_VIEW);
    NoteId gone = Add(db, {{"Form", "Person"}});
    NoteId b = Add(db, {{"Form", "Group"}, {"ListName", "Staff"}});
    ASSERT_EQ(NnNoteDelete(db, gone), NOERROR);
    NoteHandle note = 0;
    ASSERT_EQ(NSFNoteOpen(db, a, 0, &note), NOERROR);
    // An item outside the summary. Storing it is the second store of this note, hence sequence 2
    // below, while itemCount stays at 2 because this item is not counted.
    ASSERT_EQ(NnItemSet(note, "Hidden", TYPE_TEXT, "h", 1, 0), NOERROR);
    ASSERT_EQ(NSFNotesUpdate(note, 0), NOERROR);
    CloseNote(note);

    std::vector<Seen> seen;
    TimeStamp until = {};
    int64_t before = 0;
    {
        // An open gives the data time as it stands before the search. The time the search reports
        // may not be earlier, or a later search from it would deliver notes already seen.
        DbHandle probe = 0;
        TimeStamp t = {};
        ASSERT_EQ(NSFDbOpenExtended("Alpha/Acme!!names.nsf", 0, 0, nullptr, &probe, &t, nullptr),
                  NOERROR);
        before = t.micros;
    }
    ASSERT_EQ(NSFSearch(db, 0, nullptr, SEARCH_SUMMARY, NOTE_CLASS_DOCUMENT, nullptr, Collect,
                        &seen, &until),
              NOERROR);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].id, a);
    EXPECT_EQ(seen[1].id, b);
    EXPECT_GE(until.micros, before);
    const SEARCH_MATCH &m = seen[0].match;
    EXPECT_EQ(m.matchFlags, SEARCH_MATCH_FOUND);
    EXPECT_EQ(m.noteClass, NOTE_CLASS_DOCUMENT);
    EXPECT_EQ(m.sequence, 2u);
    EXPECT_GT(m.modified.micros, 0);
    EXPECT_EQ(m.itemCount, 2u);
    EXPECT_EQ(m.summaryLength, seen[0].summary.size());
    // The count runs over the full array, so a byte left uninitialised or written by mistake
    // lowers it.
    EXPECT_EQ(std::count(m.reserved1, m.reserved1 + sizeof m.reserved1, 0), 22);
    EXPECT_EQ(std::count(m.reserved2, m.reserved2 + sizeof m.reserved2, 0), 5);
    using P = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(Parse(seen[0].summary), (P{{"Form", "Person"}, {"FirstName", "Ann"}}));
    EXPECT_EQ(Parse(seen[1].summary), (P{{"Form", "Group"}, {"ListName", "Staff"}}));

    // Collect appends, so the results of the first search have to go before the sizes and
    // positions are checked again.
    seen.clear();
    ASSERT_EQ(NSFSearch(db, 0, nullptr, 0, NOTE_CLASS_ALL, nullptr, Collect, &seen, nullptr),
              NOERROR);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].id, view);
    EXPECT_EQ(seen[1].match.noteClass, NOTE_CLASS_VIEW);
    // Without summaries: a valid empty buffer.
    EXPECT_EQ(seen[0].summary, (std::vector<unsigned char>{4, 0, 0, 0}));
    EXPECT_EQ(seen[0].match.summaryLength, 4u);
    EXPECT_EQ(seen[0].match.itemCount, 0u);
}

TEST_F(Engine, SearchSinceGivesOnlyNotesStoredAfterThatTime)
{
    DbHandle db = Create();
    Add(db, {{"Form", "Person"}});
    std::vector<Seen> seen;
    TimeStamp until = {};
    // The time this search gives back is passed to the next as its starting point. The first note
    // was stored before it and must not come again, so the bound leaves out what was already
    // covered.
    ASSERT_EQ(NSFSearch(db, 0, nullptr, 0, NOTE_CLASS_ALL, nullptr, Collect, &seen, &until),
              NOERROR);
    NoteId later = Add(db, {{"Form", "Person"}});
    seen.clear();
    ASSERT_EQ(NSFSearch(db, 0, nullptr, 0, NOTE_CLASS_ALL, &until, Collect, &seen, nullptr),
              NOERROR);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, later);
}

TEST_F(Engine, SearchRefusesWhatItDoesNotOffer)
{
    DbHandle db = Create();
    std::vector<Seen> seen;
    // Each of the first three calls sets one argument the engine does not offer and is refused,
    // not quietly run without it. A missing callback is a plain bad argument.
    EXPECT_EQ(NSFSearch(db, 1, nullptr, 0, NOTE_CLASS_ALL, nullptr, Collect, &seen, nullptr),
              ERR_UNSUPPORTED);
    EXPECT_EQ(NSFSearch(db, 0, "People", 0, NOTE_CLASS_ALL, nullptr, Collect, &seen, nullptr),
              ERR_UNSUPPORTED);
    EXPECT_EQ(NSFSearch(db, 0, nullptr, 0x0100, NOTE_CLASS_ALL, nullptr, Collect, &seen, nullptr),
              ERR_UNSUPPORTED);
    EXPECT_EQ(NSFSearch(db, 0, nullptr, 0, NOTE_CLASS_ALL, nullptr, nullptr, &seen, nullptr),
              ERR_BAD_ARGUMENT);
}

TEST_F(Engine, ACallbackStatusStopsTheSearchAndIsReturnedUnchanged)
{
    DbHandle db = Create();
    for (int i = 0; i < 5; i++)
        Add(db, {{"Form", "Person"}});
    int calls = 0;
    Status status = NSFSearch(
        db, 0, nullptr, SEARCH_SUMMARY, NOTE_CLASS_ALL, nullptr,
        [](void *p, const SEARCH_MATCH *, const ITEM_TABLE *) -> Status {
            // The second call of a possible five returns a status of its own. Both branches are
            // cast to Status so that the expression has one type.
            return ++*static_cast<int *>(p) == 2 ? Status(0xC123) : Status(NOERROR);
        },
        &calls, nullptr);
    // The value comes back as it was, with no server flag added, so a caller can tell its own
    // status from one of the engine's.
    EXPECT_EQ(status, 0xC123);
    EXPECT_EQ(calls, 2);
}

TEST_F(Engine, TheCallbackMayUpdateNotesOfTheDatabaseItSearches)
{
    DbHandle db = Create();
    for (int i = 0; i < 3; i++)
        Add(db, {{"Form", "Person"}});
    // The callback returns a Status, and an ASSERT can be used only in a function returning void.
    // A failure is therefore kept in worst while the search goes on, and is checked after it.
    struct Context {
        DbHandle db;
        Status worst;
    } context = {db, NOERROR};
    ASSERT_EQ(NSFSearch(
                  db, 0, nullptr, SEARCH_SUMMARY, NOTE_CLASS_ALL, nullptr,
                  [](void *p, const SEARCH_MATCH *match, const ITEM_TABLE *) -> Status {
                      auto *c = static_cast<Context *>(p);
                      NoteHandle note = 0;
                      // The note is opened through the very handle being searched, so the search
                      // must not hold anything that blocks a store on it.
                      Status s = NSFNoteOpen(c->db, match->noteId, 0, &note);
                      if (s == NOERROR)
                          s = NSFItemSetText(note, "Seen", "yes", 3);
                      if (s == NOERROR)
                          s = NSFNotesUpdate(note, 0);
                      CloseNote(note);
                      if (s != NOERROR)
                          c->worst = s;
                      return NOERROR;
                  },
                  &context, nullptr),
              NOERROR);
    EXPECT_EQ(context.worst, NOERROR) << Hex(context.worst);
    // In a new database the three notes have the ids 1 to 3, so this reads the last one and shows
    // that the updates reached the end of the search.
    EXPECT_EQ(Value(db, 3, "Seen"), "yes");
}

TEST_F(Engine, NumbersAndListsReachTheSummaryAndReadSummaryText)
{
    DbHandle db = Create();
    NoteHandle note = 0;
    ASSERT_EQ(NnNoteCreate(db, NOTE_CLASS_DOCUMENT, &note), NOERROR);
    double number = 42;
    // Two entries of 3 and 1 bytes, "Ann" and "B": 2 + 4 + 4 = 10 bytes. ReadSummaryText is
    // expected to give the first entry alone.
    const unsigned char list[] = {2, 0, 3, 0, 1, 0, 'A', 'n', 'n', 'B'};
    ASSERT_EQ(NnItemSet(note, "Age", TYPE_NUMBER, &number, 8, 1), NOERROR);
    ASSERT_EQ(NnItemSet(note, "Names", TYPE_TEXT_LIST, list, sizeof list, 1), NOERROR);
    ASSERT_EQ(NSFNotesUpdate(note, 0), NOERROR);
    CloseNote(note);
    std::vector<std::string> values;
    ASSERT_EQ(NSFSearch(
                  db, 0, nullptr, SEARCH_SUMMARY, NOTE_CLASS_ALL, nullptr,
                  [](void *p, const SEARCH_MATCH *, const ITEM_TABLE *summary) -> Status {
                      char value[128];
                      auto *v = static_cast<std::vector<std::string> *>(p);
                      // The names differ in case from the stored Age and Names and must still be
                      // found. The number comes out as "42", without decimals. Each result is
                      // copied into the vector before the buffer is used again.
                      ReadSummaryText(summary, "age", value, sizeof value);
                      v->push_back(value);
                      ReadSummaryText(summary, "NAMES", value, sizeof value);
                      v->push_back(value);
                      return NOERROR;
                  },
                  &values, nullptr),
              NOERROR);
    EXPECT_EQ(values, (std::vector<std::string>{"42", "Ann"}));
}

} // namespace
