// The database files themselves: what the engine says about files it did
// not write or that were damaged, where files go, and what an administrator
// finds in them with the sqlite3 shell.
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"

namespace
{

class Files : public Engine
{
  protected:
    // A database with some persons, closed, and its log folded into the
    // file and emptied, as an administrator does before copying the file
    // alone: the file is then complete.
    std::string Closed(int notes)
    {
        DbHandle db = Create();
        EXPECT_EQ(NnBatchBegin(db), NOERROR);
        for (int i = 0; i < notes; i++)
            Add(db, {{"Form", "Person"},
                     {"FirstName", "First" + std::to_string(i)},
                     {"LastName", std::string(40, 'L')}});
        EXPECT_EQ(NnBatchEnd(db, 1), NOERROR);
        EXPECT_EQ(CloseDatabase(db), NOERROR);
        std::string path = File();
        FoldLog(path);
        return path;
    }

    // The status of opening and, when that works, searching it.
    Status OpenAndSearch()
    {
        DbHandle db = 0;
        Status status = Open("Alpha/Acme", "names.nsf", &db);
        if (status != NOERROR)
            return status;
        status = NSFSearch(
            db, 0, nullptr, SEARCH_SUMMARY, NOTE_CLASS_ALL, nullptr,
            [](void *, const SEARCH_MATCH *, const ITEM_TABLE *) -> Status { return NOERROR; },
            nullptr, nullptr);
        CloseDatabase(db);
        return status;
    }
};

TEST_F(Files, AFileThatIsNotADirectoryDatabaseIsToldApart)
{
    std::string path = Closed(1);
    const struct {
        const char *what;
        std::string content;
    } cases[] = {
        {"random bytes", std::string(5000, '\x5a')},
        {"an empty file", ""},
        {"a text file", "FirstName,LastName\nAnn,Lee\n"},
    };
    for (const auto &c : cases) {
        WriteFile(path, c.content);
        DbHandle db = 0;
        EXPECT_EQ(Open("Alpha/Acme", "names.nsf", &db), ERR_NOT_DIRECTORY | STS_SERVER) << c.what;
    }
    // A SQLite database of some other program.
    unlink(path.c_str());
    sqlite3 *foreign = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &foreign), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(foreign, "CREATE TABLE notes(x); INSERT INTO notes VALUES(1)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(foreign);
    DbHandle db = 0;
    EXPECT_EQ(Open("Alpha/Acme", "names.nsf", &db), ERR_NOT_DIRECTORY | STS_SERVER);
}

TEST_F(Files, ADamagedDatabaseSaysSo)
{
    std::string path = Closed(3000);
    std::string whole = ReadFile(path);
    ASSERT_GT(whole.size(), 200000u);

    WriteFile(path, whole.substr(0, whole.size() / 2));
    EXPECT_EQ(OpenAndSearch(), ERR_DB_DAMAGED | STS_SERVER) << "truncated";

    std::string overwritten = whole;
    for (size_t i = whole.size() / 3; i < whole.size() / 3 + 40000; i++)
        overwritten[i] = static_cast<char>(i * 7);
    WriteFile(path, overwritten);
    EXPECT_EQ(OpenAndSearch(), ERR_DB_DAMAGED | STS_SERVER) << "overwritten in the middle";

    WriteFile(path, whole);
    EXPECT_EQ(OpenAndSearch(), NOERROR) << "the original again";
}

TEST_F(Files, AnUnreadableFile)
{
    std::string path = Closed(1);
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    if (geteuid() != 0) {
        DbHandle db = 0;
        EXPECT_EQ(Open("Alpha/Acme", "names.nsf", &db), ERR_DB_UNREADABLE | STS_SERVER);
        chmod(path.c_str(), 0600);
        return;
    }
    // Root reads any file, so the open is made by a child that has become
    // the unprivileged user "nobody", to whom only the folder and the
    // catalogue are open.
    ASSERT_EQ(chmod(data.c_str(), 0755), 0);
    ASSERT_EQ(chmod((data + "/catalogue.sqlite").c_str(), 0644), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const uid_t nobody = 65534;
        if (setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody) != 0)
            _exit(3);
        DbHandle db = 0;
        _exit(Open("Alpha/Acme", "names.nsf", &db) == (ERR_DB_UNREADABLE | STS_SERVER) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    chmod(path.c_str(), 0600);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another status than the unreadable one; 3: no setuid";
}

TEST_F(Files, AMissingFileIsNoSuchDatabase)
{
    std::string path = Closed(1);
    unlink(path.c_str());
    DbHandle db = 0;
    EXPECT_EQ(Open("Alpha/Acme", "names.nsf", &db), ERR_NO_SUCH_DATABASE | STS_SERVER);
}

TEST_F(Files, NamesNeverBecomePaths)
{
    // The data directory one level down, so that its parent is ours to watch.
    NotesTerminate();
    std::string inner = data + "/inner";
    setenv("NNOTES_DATA", inner.c_str(), 1);
    ASSERT_EQ(NotesInitExtended(0, nullptr), NOERROR);
    DbHandle db = Create("../../x", "../inner/../../evil.nsf");
    Add(db, {{"Form", "Person"}});
    std::set<std::string> beside;
    DIR *d = opendir(data.c_str());
    ASSERT_NE(d, nullptr);
    while (struct dirent *e = readdir(d))
        beside.insert(e->d_name);
    closedir(d);
    EXPECT_EQ(beside, (std::set<std::string>{".", "..", "inner"}));
    std::string file = File("../../x", "../inner/../../evil.nsf");
    EXPECT_EQ(file.rfind(inner + "/db-", 0), 0u) << file;
}

TEST_F(Files, TheLogStaysShortOverManyShortRuns)
{
    // Each round opens the database afresh, as every setsso run does, so
    // the log's index is rebuilt from the log each time; the log must still
    // be folded into the file and start over.
    DbHandle db = Create();
    NoteId id = Add(db, {{"Form", "Person"}, {"LastName", "Lee"}});
    CloseDatabase(db);
    for (int round = 0; round < 400; round++) {
        ASSERT_EQ(Open("Alpha/Acme", "names.nsf", &db), NOERROR);
        NoteHandle note = 0;
        ASSERT_EQ(NSFNoteOpen(db, id, 0, &note), NOERROR);
        std::string value = "CN=Round " + std::to_string(round);
        ASSERT_EQ(
            NSFItemSetText(note, "SSOName", value.data(), static_cast<uint16_t>(value.size())),
            NOERROR);
        ASSERT_EQ(NSFNotesUpdate(note, 0), NOERROR);
        CloseNote(note);
        CloseDatabase(db);
    }
    struct stat st;
    ASSERT_EQ(stat((File() + "-wal").c_str(), &st), 0);
    EXPECT_LT(st.st_size, 4 << 20) << "the log grew with every run";
    ASSERT_EQ(Open("Alpha/Acme", "names.nsf", &db), NOERROR);
    EXPECT_EQ(Value(db, id, "SSOName"), "CN=Round 399");
    CloseDatabase(db);
}

// The size of a database's log in frames of one 16 KiB page.
long LogFrames(const std::string &path)
{
    struct stat st;
    if (stat((path + "-wal").c_str(), &st) != 0 || st.st_size <= 32)
        return 0;
    return static_cast<long>((st.st_size - 32) / (16384 + 24));
}

// Stores a new SSOName on the note, as setsso does.
void SetSso(DbHandle db, NoteId id, const std::string &value)
{
    NoteHandle note = 0;
    ASSERT_EQ(NSFNoteOpen(db, id, 0, &note), NOERROR);
    ASSERT_EQ(NSFItemSetText(note, "SSOName", value.data(), static_cast<uint16_t>(value.size())),
              NOERROR);
    ASSERT_EQ(NSFNotesUpdate(note, 0), NOERROR);
    CloseNote(note);
}

TEST_F(Files, TheLogStaysShortWhileReadersOverlap)
{
    // Two searches at once, each inside its snapshot for about 20 ms and
    // the second starting half-way through the first, so that some reader
    // always holds a snapshot older than the last commit: the log must
    // start over all the same, and not grow with every update.
    DbHandle db = Create();
    NoteId id = Add(db, {{"Form", "Person"}, {"LastName", "Lee"}});
    std::atomic<bool> done{false};
    std::atomic<Status> failed{NOERROR};
    auto reader = [&](int startMillis) {
        std::this_thread::sleep_for(std::chrono::milliseconds(startMillis));
        while (!done) {
            Status status = NSFSearch(
                db, 0, nullptr, SEARCH_SUMMARY, NOTE_CLASS_ALL, nullptr,
                [](void *, const SEARCH_MATCH *, const ITEM_TABLE *) -> Status {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    return NOERROR;
                },
                nullptr, nullptr);
            if (status != NOERROR)
                failed = status;
        }
    };
    std::thread first(reader, 0), second(reader, 10);
    long longest = 0;
    for (int round = 0; round < 500; round++) {
        SetSso(db, id, "CN=Round " + std::to_string(round));
        longest = std::max(longest, LogFrames(File()));
    }
    done = true;
    first.join();
    second.join();
    EXPECT_EQ(failed, NOERROR) << "a search failed";
    EXPECT_LE(longest, 512) << "frames in the log at its longest";
    EXPECT_EQ(Value(db, id, "SSOName"), "CN=Round 499");
    CloseDatabase(db);
}

TEST_F(Files, AnOpenFoldsALongLogLeftBehind)
{
    // A reader of its own holds a snapshot while notes are stored, so the
    // log cannot start over (and the folds that wait for it give up soon,
    // with a short busy timeout); then every program closes, as after a
    // writer killed before its fold.  The next open, even one that only
    // reads, folds the log, so that the programs after it do not each read
    // it all.
    setenv("NNOTES_BUSY_TIMEOUT", "40", 1);
    DbHandle db = Create();
    NoteId id = Add(db, {{"Form", "Person"}, {"LastName", "Lee"}});
    sqlite3 *held = nullptr;
    ASSERT_EQ(sqlite3_open(File().c_str(), &held), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(held, "BEGIN; SELECT count(*) FROM notes", nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::string last;
    for (int round = 0; LogFrames(File()) < 600 && round < 1000; round++)
        SetSso(db, id, last = "CN=Round " + std::to_string(round));
    sqlite3_close(held);
    CloseDatabase(db);
    unsetenv("NNOTES_BUSY_TIMEOUT");
    ASSERT_GE(LogFrames(File()), 600);

    ASSERT_EQ(Open("Alpha/Acme", "names.nsf", &db), NOERROR);
    EXPECT_LT(LogFrames(File()), 128) << "frames left in the log after an open";
    CloseDatabase(db);
    ASSERT_EQ(Open("Alpha/Acme", "names.nsf", &db), NOERROR);
    EXPECT_EQ(Value(db, id, "SSOName"), last);
    CloseDatabase(db);
}

TEST_F(Files, TheSchemaIsPlainForTheSqliteShell)
{
    DbHandle db = Create();
    Add(db, {{"Form", "Person"}, {"FirstName", "Ann"}, {"LastName", "Lee"}});
    Add(db, {{"Form", "Group"}, {"ListName", "Staff"}});
    CloseDatabase(db);
    sqlite3 *s = nullptr;
    ASSERT_EQ(sqlite3_open_v2(File().c_str(), &s, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::string rows;
    auto collect = [](void *p, int n, char **values, char **) -> int {
        for (int i = 0; i < n; i++)
            *static_cast<std::string *>(p) += std::string(values[i] ? values[i] : "NULL") + "|";
        *static_cast<std::string *>(p) += "\n";
        return 0;
    };
    ASSERT_EQ(sqlite3_exec(s,
                           "PRAGMA user_version;"
                           "SELECT n.note_id, f.value, l.value FROM notes n "
                           "JOIN items f ON f.note_id = n.note_id AND f.name = 'Form' "
                           "JOIN items l ON l.note_id = n.note_id AND l.name = 'LastName' "
                           "WHERE n.deleted = 0 AND n.class = 1 AND f.value = 'Person';"
                           "PRAGMA integrity_check;",
                           collect, &rows, nullptr),
              SQLITE_OK);
    sqlite3_close(s);
    EXPECT_EQ(rows, "3|\n1|Person|Lee|\nok|\n");
}

} // namespace

namespace
{

// The note IDs NnScanChanges gives since `since`, deleted ones negative.
std::vector<long> ChangedIds(DbHandle db, int64_t since)
{
    std::vector<long> ids;
    TimeStamp from = {since};
    EXPECT_EQ(NnScanChanges(
                  db, NOTE_CLASS_DOCUMENT, &from,
                  [](void *p, const NnNoteInfo *note, const NnItemInfo *, uint32_t) -> Status {
                      long id = static_cast<long>(note->noteId);
                      static_cast<std::vector<long> *>(p)->push_back(
                          (note->flags & NN_NOTE_DELETED) != 0 ? -id : id);
                      return NOERROR;
                  },
                  &ids, nullptr),
              NOERROR);
    return ids;
}

// A file of the version before the stamp index gives what changed as a file
// with the index does, by reading every note row.
TEST_F(Files, AFileWithoutTheStampIndexGivesTheSameChanges)
{
    std::string path = Closed(50);
    DbHandle db = 0;
    ASSERT_EQ(Open("Alpha/Acme", "names.nsf", &db), NOERROR);
    TimeStamp until = {0};
    ASSERT_EQ(NSFSearch(
                  db, 0, nullptr, 0, NOTE_CLASS_ALL, nullptr,
                  [](void *, const SEARCH_MATCH *, const ITEM_TABLE *) -> Status { return 0; },
                  nullptr, &until),
              NOERROR);
    ASSERT_EQ(NnNoteDelete(db, 7), NOERROR);
    NoteHandle note = 0;
    ASSERT_EQ(NSFNoteOpen(db, 30, 0, &note), NOERROR);
    ASSERT_EQ(NSFItemSetText(note, "SSOName", "CN=Z\xC3\xA9/O=Acme", 13), NOERROR);
    ASSERT_EQ(NSFNotesUpdate(note, 0), NOERROR);
    CloseNote(note);
    const std::vector<long> want = {-7, 30};
    EXPECT_EQ(ChangedIds(db, until.micros), want);
    CloseDatabase(db);

    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "DROP INDEX notes_modified; PRAGMA user_version=2", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    ASSERT_EQ(Open("Alpha/Acme", "names.nsf", &db), NOERROR);
    EXPECT_EQ(ChangedIds(db, until.micros), want);
    EXPECT_EQ(ChangedIds(db, 0).size(), 49u);
    CloseDatabase(db);
}

} // namespace
