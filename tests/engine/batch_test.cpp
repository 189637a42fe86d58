// Batches that do not commit: the notes saved in them go back to what they
// were, a note read from the batch's own writes cannot be stored again, a
// refused save leaves the batch alive, and a batch whose transaction SQLite
// dropped on its own after a failed read keeps nothing, not even the saves
// that came after the failure.
#include <sqlite3.h>
#include <string.h>

#include <atomic>
#include <string>

#include "engine_fixture.h"
#include "file_layer.h"

namespace
{

constexpr Status kConflict = ERR_NOTE_CONFLICT | STS_SERVER | STS_RETRY;

// ---- a file system whose reads can be made to fail ---------------------------

// The default VFS, except that while `failReads` is set every read of every
// file fails with an I/O error, as a failing disk would.
std::atomic<bool> failReads(false);

int FaultRead(sqlite3_file *f, void *buffer, int amount, sqlite3_int64 offset)
{
    if (failReads)
        return SQLITE_IOERR_READ;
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

// Makes the faulty file system the default for every connection opened
// from now on, the library's included.
void InstallFaultVfs()
{
    sqlite3_io_methods methods = FileLayerPassThrough();
    methods.xRead = FaultRead;
    methods.xFetch = FaultFetch;
    ASSERT_TRUE(FileLayerInstall("fault", methods));
}

// ---- helpers -------------------------------------------------------------------

NnNoteInfo Info(NoteHandle note)
{
    NnNoteInfo info = {};
    EXPECT_EQ(NnNoteGetInfo(note, &info), NOERROR);
    return info;
}

Status SetAndUpdate(NoteHandle note, const char *item, const std::string &value, uint16_t flags = 0)
{
    Status s = NSFItemSetText(note, item, value.data(), static_cast<uint32_t>(value.size()));
    return s != NOERROR ? s : NSFNotesUpdate(note, flags);
}

class Batch : public Engine
{
  protected:
    void SetUp() override
    {
        Engine::SetUp();
        InstallFaultVfs();
    }
    void TearDown() override
    {
        failReads = false;
        Engine::TearDown(); // closes every connection of the library
        FileLayerRemove();
    }
};

// ---- what a batch that did not commit leaves in its notes ---------------------

TEST_F(Batch, ADiscardedBatchPutsItsNotesBackAndNoSaveOverwritesAVersionItDidNotLoad)
{
    DbHandle db = Create();
    NoteId id = Add(db, {{"Form", "Person"}, {"LastName", "Old"}});
    NoteHandle edited = 0;
    ASSERT_EQ(NSFNoteOpen(db, id, 0, &edited), NOERROR);
    NnNoteInfo before = Info(edited);

    ASSERT_EQ(NnBatchBegin(db), NOERROR);
    ASSERT_EQ(SetAndUpdate(edited, "LastName", "Batch"), NOERROR);
    NoteHandle created = 0;
    ASSERT_EQ(NnNoteCreate(db, NOTE_CLASS_DOCUMENT, &created), NOERROR);
    ASSERT_EQ(SetAndUpdate(created, "Form", "Person"), NOERROR);
    NoteId createdId = Info(created).noteId;
    ASSERT_NE(createdId, 0u);
    // Opened after the batch wrote it: it holds a version that may never be stored.
    NoteHandle reread = 0;
    ASSERT_EQ(NSFNoteOpen(db, id, 0, &reread), NOERROR);
    EXPECT_EQ(Info(reread).sequence, before.sequence + 1);
    ASSERT_EQ(NnBatchEnd(db, 0), NOERROR);

    NnNoteInfo after = Info(edited);
    EXPECT_EQ(after.noteId, before.noteId);
    EXPECT_EQ(after.sequence, before.sequence);
    EXPECT_EQ(after.modified.micros, before.modified.micros);
    EXPECT_EQ(Info(created).noteId, 0u) << "a note first stored in the batch is new again";
    EXPECT_EQ(Info(created).sequence, 0u);
    EXPECT_EQ(Value(db, id, "LastName"), "Old");

    // Someone else stores the note anew, and a new note that takes the freed ID.
    DbHandle other = 0;
    ASSERT_EQ(Open("Alpha/Acme", "names.nsf", &other), NOERROR);
    NoteHandle theirs = 0;
    ASSERT_EQ(NSFNoteOpen(other, id, 0, &theirs), NOERROR);
    ASSERT_EQ(SetAndUpdate(theirs, "LastName", "Theirs"), NOERROR);
    CloseNote(theirs);
    NoteId unrelated = Add(other, {{"Form", "Person"}, {"LastName", "Unrelated"}});
    EXPECT_EQ(unrelated, createdId) << "the discarded ID is free again";

    EXPECT_EQ(SetAndUpdate(edited, "LastName", "Mine"), kConflict);
    EXPECT_EQ(SetAndUpdate(reread, "LastName", "Mine"), kConflict);
    EXPECT_EQ(SetAndUpdate(reread, "LastName", "Mine", UPDATE_FORCE), kConflict)
        << "a version that was never stored is not forced over one that was";
    EXPECT_EQ(Value(db, id, "LastName"), "Theirs");
    ASSERT_EQ(NSFNotesUpdate(created, 0), NOERROR);
    EXPECT_GT(Info(created).noteId, unrelated) << "stored as a new note";
    EXPECT_EQ(Value(db, unrelated, "LastName"), "Unrelated");
    CloseNote(edited);
    CloseNote(reread);
    CloseNote(created);
}

TEST_F(Batch, ACommittedBatchKeepsWhatItsSavesGaveTheNotes)
{
    DbHandle db = Create();
    NoteId id = Add(db, {{"Form", "Person"}});
    ASSERT_EQ(NnBatchBegin(db), NOERROR);
    NoteHandle note = 0;
    ASSERT_EQ(NSFNoteOpen(db, id, 0, &note), NOERROR);
    ASSERT_EQ(SetAndUpdate(note, "LastName", "Batch"), NOERROR);
    NoteHandle reread = 0;
    ASSERT_EQ(NSFNoteOpen(db, id, 0, &reread), NOERROR);
    ASSERT_EQ(NnBatchEnd(db, 1), NOERROR);
    EXPECT_EQ(Info(note).sequence, 2u);
    EXPECT_EQ(SetAndUpdate(reread, "LastName", "Again"), NOERROR);
    EXPECT_EQ(Value(db, id, "LastName"), "Again");
    CloseNote(note);
    CloseNote(reread);
}

// ---- the rules inside a batch ---------------------------------------------------

TEST_F(Batch, ARefusedSaveOrDeleteLeavesTheBatchAlive)
{
    DbHandle db = Create();
    NoteId id = Add(db, {{"Form", "Person"}});
    NoteId gone = Add(db, {{"Form", "Person"}});
    NoteHandle stale = 0, deleted = 0;
    ASSERT_EQ(NSFNoteOpen(db, id, 0, &stale), NOERROR);
    ASSERT_EQ(NSFNoteOpen(db, gone, 0, &deleted), NOERROR);
    ASSERT_EQ(NnNoteDelete(db, gone), NOERROR);
    DbHandle other = 0;
    ASSERT_EQ(Open("Alpha/Acme", "names.nsf", &other), NOERROR);
    NoteHandle theirs = 0;
    ASSERT_EQ(NSFNoteOpen(other, id, 0, &theirs), NOERROR);
    ASSERT_EQ(SetAndUpdate(theirs, "LastName", "Theirs"), NOERROR);
    CloseNote(theirs);

    ASSERT_EQ(NnBatchBegin(db), NOERROR);
    NoteId kept = Add(db, {{"Form", "Person"}, {"LastName", "Kept"}});
    EXPECT_EQ(SetAndUpdate(stale, "LastName", "Mine"), kConflict);
    EXPECT_EQ(SetAndUpdate(deleted, "LastName", "Mine"), ERR_NOTE_DELETED | STS_SERVER);
    EXPECT_EQ(NnNoteDelete(db, gone), ERR_NOTE_DELETED | STS_SERVER);
    EXPECT_EQ(NnNoteDelete(db, 999), ERR_NOTE_MISSING | STS_SERVER);
    NoteHandle huge = 0;
    ASSERT_EQ(NnNoteCreate(db, NOTE_CLASS_DOCUMENT, &huge), NOERROR);
    std::string big(40000, 'b');
    ASSERT_EQ(NSFItemSetText(huge, "A", big.data(), 40000), NOERROR);
    EXPECT_EQ(SetAndUpdate(huge, "B", big), ERR_SUMMARY_TOO_LARGE);
    CloseNote(huge);
    NoteId alsoKept = Add(db, {{"Form", "Person"}, {"LastName", "AlsoKept"}});
    ASSERT_EQ(NnBatchEnd(db, 1), NOERROR);
    EXPECT_EQ(Value(other, kept, "LastName"), "Kept");
    EXPECT_EQ(Value(other, alsoKept, "LastName"), "AlsoKept");
    EXPECT_EQ(Value(other, id, "LastName"), "Theirs");
    CloseNote(stale);
    CloseNote(deleted);
}

TEST_F(Batch, AReadFailureThatEndsTheTransactionLosesTheWholeBatch)
{
    DbHandle db = Create();
    // Enough notes that the middle ones are not in the connection's cache.
    std::string filler(2000, 'f');
    ASSERT_EQ(NnBatchBegin(db), NOERROR);
    for (int i = 0; i < 400; i++)
        Add(db, {{"Form", "Person"}, {"Filler", filler}});
    ASSERT_EQ(NnBatchEnd(db, 1), NOERROR);
    CloseDatabase(db);
    ASSERT_EQ(Open("Alpha/Acme", "names.nsf", &db), NOERROR);
    NoteHandle first = 0;
    ASSERT_EQ(NSFNoteOpen(db, 1, 0, &first), NOERROR);
    NnNoteInfo before = Info(first);

    ASSERT_EQ(NnBatchBegin(db), NOERROR);
    ASSERT_EQ(SetAndUpdate(first, "LastName", "Batch"), NOERROR);
    failReads = true;
    NoteHandle unread = 0;
    Status failed = NSFNoteOpen(db, 200, 0, &unread);
    failReads = false;
    ASSERT_EQ(failed, ERR_IO | STS_SERVER) << Hex(failed);

    // The batch is gone: what follows must not be stored one by one.
    NoteHandle created = 0;
    ASSERT_EQ(NnNoteCreate(db, NOTE_CLASS_DOCUMENT, &created), NOERROR);
    EXPECT_EQ(SetAndUpdate(created, "LastName", "After"), failed);
    EXPECT_EQ(NnNoteDelete(db, 3), failed);
    EXPECT_EQ(NnBatchEnd(db, 1), failed);

    DbHandle other = 0;
    ASSERT_EQ(Open("Alpha/Acme", "names.nsf", &other), NOERROR);
    EXPECT_EQ(Value(other, 1, "LastName"), "<absent>");
    EXPECT_EQ(Value(other, 3, "Form"), "Person");
    EXPECT_EQ(Value(other, 401, "Form"), "<status 0x8028>");
    NnNoteInfo after = Info(first);
    EXPECT_EQ(after.sequence, before.sequence) << "the lost batch's save is undone in the note";
    EXPECT_EQ(after.modified.micros, before.modified.micros);
    EXPECT_EQ(Info(created).noteId, 0u);
    EXPECT_EQ(SetAndUpdate(first, "LastName", "Later"), NOERROR) << "and it can be stored";
    EXPECT_EQ(Value(other, 1, "LastName"), "Later");
    CloseNote(first);
    CloseNote(created);
}

} // namespace
