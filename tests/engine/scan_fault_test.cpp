// A scan whose reads start to fail partway through, with a system reason
// that has a status of its own (the process has no descriptor left): the
// scan stops with that status, not with a plain I/O error, whichever way
// the library walks the notes and their items.
#include <errno.h>
#include <sqlite3.h>

#include <atomic>
#include <string>

#include "engine_fixture.h"
#include "file_layer.h"

namespace
{

// Set by the scan's callback once the first note has come: from then on
// every read fails as a process out of descriptors would see it.
std::atomic<bool> failReads(false);

int FaultRead(sqlite3_file *f, void *buffer, int amount, sqlite3_int64 offset)
{
    if (failReads) {
        errno = EMFILE;
        return SQLITE_IOERR_READ;
    }
    return LayerInner(f)->pMethods->xRead(LayerInner(f), buffer, amount, offset);
}

int FaultFetch(sqlite3_file *f, sqlite3_int64 offset, int amount, void **p)
{
    if (failReads) { // no mapping: SQLite then reads, and that fails
        *p = nullptr;
        return SQLITE_OK;
    }
    return LayerInner(f)->pMethods->xFetch(LayerInner(f), offset, amount, p);
}

class ScanFault : public Engine
{
  protected:
    void SetUp() override
    {
        Engine::SetUp();
        sqlite3_io_methods methods = FileLayerPassThrough();
        methods.xRead = FaultRead;
        methods.xFetch = FaultFetch;
        ASSERT_TRUE(FileLayerInstall("fault", methods));
    }
    void TearDown() override
    {
        failReads = false;
        Engine::TearDown();
        FileLayerRemove();
    }

    // Notes whose items take several pages each, so that a walk past the
    // first note has pages left to read.
    void AddNotes(DbHandle db, int count)
    {
        for (int i = 0; i < count; i++) {
            Items items = {{"Form", "Person"}};
            for (int k = 0; k < 12; k++)
                items.push_back(
                    {"Part" + std::to_string(k), std::string(900, static_cast<char>('a' + k))});
            Add(db, items);
        }
    }

    // Starts the library again, so that the scan reads through cold
    // connections, and opens the database.
    DbHandle Reopen()
    {
        NotesTerminate();
        EXPECT_EQ(NotesInitExtended(0, nullptr), NOERROR);
        DbHandle db = 0;
        EXPECT_EQ(Open("Alpha/Acme", "names.nsf", &db), NOERROR);
        return db;
    }

    static Status FailAfterFirst(void *, const NnNoteInfo *, const NnItemInfo *, uint32_t)
    {
        failReads = true;
        return NOERROR;
    }
};

TEST_F(ScanFault, AReadFailingWithASystemReasonReportsThatReason)
{
    constexpr Status kNoDescriptor = ERR_TOO_MANY_HANDLES | STS_SERVER;
    // Every note (one reader walking notes and items side by side), and the
    // notes changed since a stamp (the items of each note read by its ID).
    for (bool changes : {false, true}) {
        SCOPED_TRACE(changes ? "changes since a stamp" : "every note");
        DbHandle db = Create();
        TimeStamp since = {};
        if (changes) {
            Add(db, {{"Form", "Person"}});
            ASSERT_EQ(NnScanChanges(
                          db, NOTE_CLASS_ALL, nullptr,
                          [](void *, const NnNoteInfo *, const NnItemInfo *, uint32_t) -> Status {
                              return NOERROR;
                          },
                          nullptr, &since),
                      NOERROR);
        }
        AddNotes(db, 40);
        ASSERT_EQ(CloseDatabase(db), NOERROR);
        db = Reopen();

        Status status =
            changes ? NnScanChanges(db, NOTE_CLASS_ALL, &since, FailAfterFirst, nullptr, nullptr)
                    : NnScanNotes(db, NOTE_CLASS_ALL, FailAfterFirst, nullptr);
        EXPECT_TRUE(failReads) << "the scan delivered no note";
        failReads = false;
        EXPECT_EQ(status, kNoDescriptor) << Hex(status);
        CloseDatabase(db);
        NnDropDatabase("Alpha/Acme", "names.nsf");
    }
}

} // namespace
