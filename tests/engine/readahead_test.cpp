// The read-ahead's own failures, made to happen by the fault points of a
// test build of the library (NNOTES_FAULTS): a reader whose read transaction
// did not end, and the holder of the write lock whose rollback failed.
#include <sched.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <string>

#include "engine_fixture.h"

namespace
{

class ReadAheadFault : public Engine
{
  protected:
    void TearDown() override
    {
        unsetenv("NNOTES_FAULTS");
        unsetenv("NNOTES_BUSY_TIMEOUT");
        Engine::TearDown();
    }

    // A directory of a few persons; wide spreads their IDs over enough of
    // the range for the search to read ahead on several workers.
    DbHandle Directory(const char *server, bool wide)
    {
        DbHandle db = Create(server);
        for (int i = 0; i < 3; i++)
            Add(db, {{"Form", "Person"}, {"FirstName", "Ann"}, {"LastName", "Lee"}});
        if (wide) {
            sqlite3 *s = nullptr;
            EXPECT_EQ(sqlite3_open(File(server).c_str(), &s), SQLITE_OK);
            EXPECT_EQ(sqlite3_exec(s,
                                   "INSERT INTO notes VALUES(60000, 1, 1, 1, 0, X'04000000');"
                                   "UPDATE meta SET value = 60001 WHERE key = 'next_note_id'",
                                   nullptr, nullptr, nullptr),
                      SQLITE_OK);
            sqlite3_close(s);
        }
        return db;
    }

    static Status Count(DbHandle db, long *notes)
    {
        *notes = 0;
        return NSFSearch(
            db, 0, nullptr, 0, NOTE_CLASS_ALL, nullptr,
            [](void *p, const SEARCH_MATCH *, const ITEM_TABLE *) -> Status {
                ++*static_cast<long *>(p);
                return NOERROR;
            },
            notes, nullptr);
    }
};

TEST_F(ReadAheadFault, AReaderWhoseTransactionDidNotEndIsNotUsedAgain)
{
    for (bool wide : {false, true}) {
        DbHandle db = Directory(wide ? "Wide" : "Narrow", wide);
        setenv("NNOTES_FAULTS", "reader-commit", 1);
        long before = 0, after = 0;
        EXPECT_EQ(Count(db, &before), NOERROR) << wide;
        Add(db, {{"Form", "Person"}, {"FirstName", "Bob"}});
        // Used again, a reader would still be in the first search's snapshot.
        Status status = Count(db, &after);
        EXPECT_EQ(status, NOERROR) << Hex(status) << (wide ? " wide" : "");
        EXPECT_EQ(after, before + 1) << (wide ? "wide" : "");
        unsetenv("NNOTES_FAULTS");
    }
}

TEST_F(ReadAheadFault, AHolderOfTheWriteLockWhoseRollbackFailedLetsWritersIn)
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) < 3)
        GTEST_SKIP() << "fewer than 3 processors: a search reads on one connection, no lock held";
    setenv("NNOTES_BUSY_TIMEOUT", "300", 1);
    DbHandle db = Directory("Alpha/Acme", true);
    setenv("NNOTES_FAULTS", "holder-rollback", 1);
    long notes = 0;
    EXPECT_EQ(Count(db, &notes), NOERROR);
    EXPECT_EQ(notes, 4);
    // A writer on another connection, and the search's own database.
    DbHandle other = 0;
    ASSERT_EQ(Open("Alpha/Acme", "names.nsf", &other), NOERROR);
    NoteHandle note = 0;
    ASSERT_EQ(NnNoteCreate(other, NOTE_CLASS_DOCUMENT, &note), NOERROR);
    Status status = NSFNotesUpdate(note, 0);
    EXPECT_EQ(status, NOERROR) << Hex(status);
    CloseNote(note);
    Add(db, {{"Form", "Person"}});
    EXPECT_EQ(Count(db, &notes), NOERROR) << "and the next search holds writers off again";
    EXPECT_EQ(notes, 6);
}

} // namespace
