// Several writers and readers at once: a search sees one snapshot while
// another connection writes, a held lock gives the busy status after the
// timeout, and a writer killed half-way leaves a whole note and an intact
// database.
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "engine_fixture.h"
#include "file_layer.h"

// Sets one connection to the engine's database against another in three ways: a writer thread in
// the same process, a plain SQLite connection that holds the write lock, and a child process
// killed while it stores. The thread and the searches talk through atomics, and a generation is
// published after its commit, so a reader that sees the number knows the data is stored. The lock
// test counts refused locks through a file layer, which has to be in place before the database is
// opened and is taken away after it is closed. The kill test reopens the database and reads it
// through the engine, then through SQLite itself.
extern char **environ;

namespace
{

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST_F(Engine, ASearchSeesOneSnapshotWhileAnotherConnectionWrites)
{
    DbHandle db = Create();
    // The writer below walks the note IDs 1 to 200, so it relies on a fresh database numbering its
    // notes from 1.
    const int notes = 200;
    ASSERT_EQ(NnBatchBegin(db), NOERROR);
    for (int i = 0; i < notes; i++)
        Add(db, {{"Form", "Person"}, {"Gen", "0"}});
    ASSERT_EQ(NnBatchEnd(db, 1), NOERROR);

    // The writer stores a new generation in every note, one transaction each.
    DbHandle writerDb = 0;
    ASSERT_EQ(Open("Alpha/Acme", "names.nsf", &writerDb), NOERROR);
    std::atomic<bool> stop(false);
    std::atomic<int> generation(0);
    std::atomic<Status> writerStatus(NOERROR);
    double slowest = 0;
    std::thread writer([&] {
        // Generations start at 1 because the notes are seeded with "0". The flag is read between
        // generations, so a stop never cuts a batch short.
        for (int gen = 1; !stop; gen++) {
            Clock::time_point start = Clock::now();
            Status s = NnBatchBegin(writerDb);
            std::string value = std::to_string(gen);
            for (NoteId id = 1; s == NOERROR && id <= notes; id++) {
                NoteHandle note = 0;
                s = NSFNoteOpen(writerDb, id, 0, &note);
                if (s == NOERROR)
                    s = NSFItemSetText(note, "Gen", value.data(),
                                       static_cast<uint32_t>(value.size()));
                if (s == NOERROR)
                    s = NSFNotesUpdate(note, 0);
                CloseNote(note);
            }
            if (s == NOERROR)
                s = NnBatchEnd(writerDb, 1);
            if (s != NOERROR) {
                writerStatus = s;
                return;
            }
            // A plain double is enough here: the main thread reads it after the join, which orders
            // the two accesses.
            slowest = std::max(slowest, SecondsSince(start));
            // Published after the commit. Set any earlier, it would let the search stop waiting
            // for a transaction that is still open.
            generation = gen;
        }
    });

    // The callback is a lambda without captures, passed as a plain function with a void pointer,
    // so all it needs travels in this struct, the writer's counter included.
    struct Search {
        std::set<std::string> gens;
        int seen = 0;
        int genBefore = 0;
        const std::atomic<int> *generation = nullptr;
    };
    int searchesWithWrites = 0;
    for (int round = 0; round < 8; round++) {
        Search search;
        search.generation = &generation;
        // With 4 read here, the wait in the callback ends once the counter reaches 6. Two commits
        // are asked for because the first may have been under way when the search began.
        int genBefore = search.genBefore = generation;
        ASSERT_EQ(NSFSearch(
                      db, 0, nullptr, SEARCH_SUMMARY, NOTE_CLASS_DOCUMENT, nullptr,
                      [](void *p, const SEARCH_MATCH *, const ITEM_TABLE *summary) -> Status {
                          auto *s = static_cast<Search *>(p);
                          char gen[32];
                          ReadSummaryText(summary, "Gen", gen, sizeof gen);
                          // Equal values fall together in the set: 200 notes of generation 4 leave
                          // one entry, while a mix of 4 and 5 would leave two.
                          s->gens.insert(gen);
                          // Halfway, the search waits (up to 10 s) for the
                          // writer to commit twice, however slowly a busy
                          // machine runs it: a writer the search held up
                          // never does.
                          if (++s->seen == notes / 2)
                              for (int i = 0; i < 10000 && *s->generation <= s->genBefore + 1; i++)
                                  usleep(1000);
                          return NOERROR;
                      },
                      &search, nullptr),
                  NOERROR);
        EXPECT_EQ(search.seen, notes);
        EXPECT_EQ(search.gens.size(), 1u) << "a search saw a half-applied transaction";
        // Counts the rounds in which the writer got its two commits in, the same condition that
        // ends the wait.
        if (generation > genBefore + 1)
            searchesWithWrites++;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(writerStatus.load(), NOERROR) << Hex(writerStatus);
    EXPECT_GT(searchesWithWrites, 0) << "the writer never committed during a search";
    // A writer blocked by a search would be stuck for the whole wait, 10000 sleeps of 1 ms, and so
    // reach this bound.
    EXPECT_LT(slowest, 10.0) << "the writer was held up by the searches";
}

// The tries a writer makes at the write lock while another holds it: each
// refused exclusive lock of the log's write slot (the first of the index).
std::atomic<int> refusedWriteLocks{0};

// Passes the call on and hands back its result unchanged, so that locking works as before. Shared
// locks, unlocks and locks at other offsets are not counted.
int CountingShmLock(sqlite3_file *f, int offset, int n, int flags)
{
    int rc = LayerInner(f)->pMethods->xShmLock(LayerInner(f), offset, n, flags);
    if (offset == 0 && (flags & SQLITE_SHM_LOCK) != 0 && (flags & SQLITE_SHM_EXCLUSIVE) != 0 &&
        rc == SQLITE_BUSY)
        refusedWriteLocks++;
    return rc;
}

TEST_F(Engine, ALockHeldTooLongGivesBusyWithTheRetryFlag)
{
    sqlite3_io_methods methods = FileLayerPassThrough();
    methods.xShmLock = CountingShmLock;
    ASSERT_TRUE(FileLayerInstall("counting", methods));
    DbHandle setup = Create();
    NoteId id = Add(setup, {{"Form", "Person"}});
    CloseDatabase(setup);
    // The variable is set just around the open, yet the update further down has to wait 300 ms:
    // the connection takes its timeout when it is opened. It is unset before the assertion, so a
    // failure does not leave it to later tests.
    setenv("NNOTES_BUSY_TIMEOUT", "300", 1);
    DbHandle db = 0;
    Status opened = Open("Alpha/Acme", "names.nsf", &db);
    unsetenv("NNOTES_BUSY_TIMEOUT");
    ASSERT_EQ(opened, NOERROR);

    sqlite3 *holder = nullptr;
    ASSERT_EQ(sqlite3_open(File().c_str(), &holder), SQLITE_OK);
    // IMMEDIATE takes the write lock at once. A plain BEGIN would hold nothing until its first
    // write, and the update would pass.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    NoteHandle note = 0;
    ASSERT_EQ(NSFNoteOpen(db, id, 0, &note), NOERROR) << "reading is not blocked";
    ASSERT_EQ(NSFItemSetText(note, "SSOName", "x", 1), NOERROR);
    Clock::time_point start = Clock::now();
    refusedWriteLocks = 0;
    EXPECT_EQ(NSFNotesUpdate(note, 0), ERR_DB_BUSY | STS_SERVER | STS_RETRY);
    double waited = SecondsSince(start);
    EXPECT_GE(waited, 0.25);
    EXPECT_LT(waited, 3.0);
    // 300 ms of waiting takes a few dozen tries, not hundreds: each one
    // wakes the writer and, on a busy processor, takes its turn from the
    // holder.
    EXPECT_GT(refusedWriteLocks.load(), 0);
    // 60 tries in 300 ms come to one every 5 ms on average.
    EXPECT_LE(refusedWriteLocks.load(), 60);
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    // The same handle is stored again: the refused update has left the note and its changed item
    // usable.
    EXPECT_EQ(NSFNotesUpdate(note, 0), NOERROR) << "and passes once the lock is gone";
    CloseNote(note);
    CloseDatabase(db);
    FileLayerRemove();
}

TEST_F(Engine, AWriterKilledMidUpdateLeavesAWholeNoteAndAnIntactDatabase)
{
    DbHandle db = Create();
    NoteId id = Add(db, {{"Form", "Person"}});
    CloseDatabase(db);
    for (int round = 0; round < 4; round++) {
        pid_t pid =
            StartReadyChild(ENGINE_CHILD, data, {"Alpha/Acme", "names.nsf", std::to_string(id)});
        ASSERT_GT(pid, 0);
        // The waits are 20, 57, 94 and 131 ms, so the kills fall at different points of the
        // child's loop.
        usleep(static_cast<useconds_t>(20000 + 37000 * round));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        // The child's loop has no normal end. An exit instead of a signal means that one of its
        // calls failed, and its exit code tells which step.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;

        ASSERT_EQ(Open("Alpha/Acme", "names.nsf", &db), NOERROR);
        NoteHandle note = 0;
        ASSERT_EQ(NSFNoteOpen(db, id, 0, &note), NOERROR);
        std::set<std::string> versions;
        NnItemInfo item;
        uint32_t items = 0;
        for (; NnItemGet(note, items, &item) == NOERROR; items++) {
            std::string value(static_cast<const char *>(item.value), item.valueLength);
            // A value such as "v12....." is cut at its first dot to "v12". Form is left out
            // because it carries no version.
            if (std::string(item.name, item.nameLength) != "Form")
                versions.insert(value.substr(0, value.find('.')));
        }
        CloseNote(note);
        CloseDatabase(db);
        // Form and the child's 100 items, Item0 to Item99. This needs the first version stored
        // before the kill, which the child's "ready" announces.
        EXPECT_EQ(items, 101u);
        EXPECT_EQ(versions.size(), 1u) << "items of different versions in one note";

        sqlite3 *check = nullptr;
        ASSERT_EQ(sqlite3_open(File().c_str(), &check), SQLITE_OK);
        std::string result;
        sqlite3_exec(
            check, "PRAGMA integrity_check",
            [](void *p, int, char **v, char **) -> int {
                *static_cast<std::string *>(p) += v[0];
                return 0;
            },
            &result, nullptr);
        sqlite3_close(check);
        EXPECT_EQ(result, "ok");
    }
}

} // namespace
