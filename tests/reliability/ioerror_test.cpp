// I/O errors under the library: through the VFS shim, the N-th read, write
// or sync of an update (as setsso makes it: open the database, open the
// note, set the item, store, close) and of an import (as dirctl makes it:
// one batch of new notes) fails, for every N until the run makes fewer such
// calls.  The call that meets the error reports an I/O status, nothing of
// the failed update or import is stored, the same update or import made
// again at once works, and the database stays intact, also when the library
// is started afresh on it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "directory_state.h"
#include "runtool.h"
#include "vfs_shim.h"

namespace
{

const char kServer[] = "Alpha/Acme";
const char kFile[] = "names.nsf";

struct FaultKind {
    int kinds;
    const char *name;
};

void PrintTo(const FaultKind &k, std::ostream *out)
{
    *out << k.name;
}

// The status an I/O error must give: ERR_IO, or for the catalogue (and its
// journal), which every open reads first, the status the library documents
// for a catalogue it cannot use (ERR_DATA_DIRECTORY).
bool IoStatus(Status status, const std::string &file)
{
    int number = status & ERR_MASK;
    bool catalogue = file.find("/catalogue.sqlite") != std::string::npos;
    return number == ERR_IO || (catalogue && number == ERR_DATA_DIRECTORY);
}

// The first failing status of a run, or 0.
struct Outcome {
    Status status = NOERROR;
    const char *call = "";
};

void Note(Outcome *o, Status status, const char *call)
{
    if (o->status == NOERROR && status != NOERROR) {
        o->status = status;
        o->call = call;
    }
}

class IoError : public ::testing::TestWithParam<FaultKind>
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(ShimInstall()) << "the shim VFS did not become SQLite's default";
        data = MakeTempDir();
        setenv("NNOTES_DATA", data.c_str(), 1);
        ASSERT_EQ(NotesInitExtended(0, nullptr), NOERROR);
        ASSERT_EQ(NnCreateDatabase(kServer, kFile), NOERROR);
        ASSERT_EQ(Import(1, 100).status, NOERROR);
        ASSERT_EQ(ReadState(kServer, kFile, &model), NOERROR);
        ASSERT_EQ(model.size(), 100u);
    }
    void TearDown() override
    {
        ShimFailAt(0, 0);
        NotesTerminate();
        unsetenv("NNOTES_DATA");
        RunTool({"/bin/rm", "-rf", data});
    }

    // setsso's calls, with SSOName set to `value` on note `id`.
    Outcome Update(NoteId id, const std::string &value)
    {
        Outcome o;
        DbHandle db = 0;
        NoteHandle note = 0;
        Note(&o, OpenDirectory(kServer, kFile, &db), "NSFDbOpenExtended");
        if (o.status == NOERROR)
            Note(&o, NSFNoteOpen(db, id, 0, &note), "NSFNoteOpen");
        if (o.status == NOERROR)
            Note(&o, SetTextItems(note, {{"SSOName", value}}), "NSFItemSetText");
        if (o.status == NOERROR)
            Note(&o, NSFNotesUpdate(note, 0), "NSFNotesUpdate");
        if (note != 0)
            CloseNote(note);
        if (db != 0)
            CloseDatabase(db);
        return o;
    }

    // dirctl import's calls: one batch of persons first .. first + count - 1.
    Outcome Import(long first, long count)
    {
        Outcome o;
        DbHandle db = 0;
        Note(&o, OpenDirectory(kServer, kFile, &db), "NSFDbOpenExtended");
        if (o.status == NOERROR)
            Note(&o, NnBatchBegin(db), "NnBatchBegin");
        bool batch = o.status == NOERROR;
        for (long n = first; n < first + count && o.status == NOERROR; n++) {
            NoteHandle note = 0;
            Note(&o, NnNoteCreate(db, NOTE_CLASS_DOCUMENT, &note), "NnNoteCreate");
            if (o.status == NOERROR)
                Note(&o, SetTextItems(note, GeneratedPerson(n, "Import")), "NSFItemSetText");
            if (o.status == NOERROR)
                Note(&o, NSFNotesUpdate(note, 0), "NSFNotesUpdate");
            if (note != 0)
                CloseNote(note);
        }
        if (batch)
            Note(&o, NnBatchEnd(db, o.status == NOERROR), "NnBatchEnd");
        if (db != 0)
            CloseDatabase(db);
        return o;
    }

    // After a run that met the injected error: it reported an I/O status
    // and the directory is as it was; or it reported nothing and is as the
    // run would leave it.
    void CheckFailedRun(const Outcome &o, const DirectoryState &unchanged,
                        const DirectoryState &changed, long n)
    {
        DirectoryState now;
        ASSERT_EQ(ReadState(kServer, kFile, &now), NOERROR) << "after fault " << n;
        if (o.status == NOERROR) {
            EXPECT_EQ(Difference(changed, now), "") << "fault " << n << " passed unreported";
            succeededAnyway++;
            return;
        }
        EXPECT_TRUE(IoStatus(o.status, firedFile)) << "fault " << n << " in " << firedFile << ": "
                                                   << o.call << " gave status " << o.status;
        EXPECT_EQ(Difference(unchanged, now), "")
            << "fault " << n << " (" << o.call << ") left part of the change";
    }

    // The state of the database in another data folder: the library is
    // started there for the read, then here again.
    Status ReadAt(const std::string &folder, DirectoryState *state)
    {
        NotesTerminate();
        setenv("NNOTES_DATA", folder.c_str(), 1);
        Status status = NotesInitExtended(0, nullptr);
        if (status == NOERROR)
            status = ReadState(kServer, kFile, state);
        NotesTerminate();
        setenv("NNOTES_DATA", data.c_str(), 1);
        EXPECT_EQ(NotesInitExtended(0, nullptr), NOERROR);
        return status;
    }

    void CheckIntact()
    {
        char path[4096];
        ASSERT_EQ(NnDatabaseFile(kServer, kFile, path, sizeof path), NOERROR);
        EXPECT_EQ(IntegrityCheck(path), "ok");
        EXPECT_EQ(IntegrityCheck(data + "/catalogue.sqlite"), "ok");
        // A fresh start reads the same directory.
        NotesTerminate();
        ASSERT_EQ(NotesInitExtended(0, nullptr), NOERROR);
        DirectoryState now;
        ASSERT_EQ(ReadState(kServer, kFile, &now), NOERROR);
        EXPECT_EQ(Difference(model, now), "");
    }

    std::string data;
    std::string firedFile; // where the last injected error hit
    DirectoryState model;
    long succeededAnyway = 0;
};

// Every open of a database reads its log from the start, and the library
// keeps the log between runs, so the reads of one run grow with the runs
// before it: read faults stop at this N.
const long kMaxFaults = 120;

TEST_P(IoError, AnUpdateFailsWholeAndTheNextOneWorks)
{
    long n = 1;
    for (; n <= kMaxFaults; n++) {
        NoteId id = static_cast<NoteId>(1 + n % 100);
        std::string value = "CN=Fault " + std::to_string(n);
        DirectoryState changed = model;
        for (auto &item : changed[id])
            if (item.first == "SSOName")
                item.second = "0500:" + value;
        ShimFailAt(GetParam().kinds, n);
        Outcome o = Update(id, value);
        bool fired = ShimFired();
        firedFile = ShimFiredFile();
        ShimFailAt(0, 0);
        if (!fired) {
            ASSERT_EQ(o.status, NOERROR) << o.call;
            model = changed;
            break;
        }
        ASSERT_NO_FATAL_FAILURE(CheckFailedRun(o, model, changed, n));
        // The same update again, now with nothing failing.
        Outcome again = Update(id, value);
        ASSERT_EQ(again.status, NOERROR) << "after fault " << n << ": " << again.call;
        model = changed;
    }
    EXPECT_GT(n, 1) << "no call of this kind was made";
    CheckIntact();
    printf("%s: %ld faults, %ld of them passed unreported\n", GetParam().name, n - 1,
           succeededAnyway);
}

TEST_P(IoError, AnImportFailsWholeAndTheNextOneWorks)
{
    long n = 1;
    const long count = 40;
    for (; n <= kMaxFaults; n++) {
        long first = 1000 + n * count;
        DirectoryState changed = model;
        ShimFailAt(GetParam().kinds, n);
        Outcome o = Import(first, count);
        bool fired = ShimFired();
        firedFile = ShimFiredFile();
        ShimFailAt(0, 0);
        DirectoryState now;
        if (!fired) {
            ASSERT_EQ(o.status, NOERROR) << o.call;
            ASSERT_EQ(ReadState(kServer, kFile, &model), NOERROR);
            break;
        }
        ASSERT_EQ(ReadState(kServer, kFile, &now), NOERROR);
        if (o.status == NOERROR) {
            EXPECT_EQ(now.size(), model.size() + count) << "fault " << n;
            succeededAnyway++;
        } else {
            EXPECT_TRUE(IoStatus(o.status, firedFile))
                << "fault " << n << " in " << firedFile << ": " << o.call << " gave status "
                << o.status;
            EXPECT_EQ(Difference(model, now), "")
                << "fault " << n << " (" << o.call << ") stored part of the import";
            Outcome again = Import(first, count);
            ASSERT_EQ(again.status, NOERROR) << "after fault " << n << ": " << again.call;
            ASSERT_EQ(ReadState(kServer, kFile, &now), NOERROR);
            EXPECT_EQ(now.size(), model.size() + count);
        }
        model = now;
    }
    EXPECT_GT(n, 1) << "no call of this kind was made";
    CheckIntact();
    printf("%s: %ld faults, %ld of them passed unreported\n", GetParam().name, n - 1,
           succeededAnyway);
}

// A copy into a new folder, as dirctl copy makes it, that meets the error
// anywhere (the reads of the source, the writes and syncs of the target's
// catalogue and database) copies nothing: the target names no database,
// not even an empty one.  The same copy made again works.
TEST_P(IoError, ACopyFailsWholeAndTheNextOneWorks)
{
    long n = 1;
    for (; n <= kMaxFaults; n++) {
        std::string target = data + "-copy";
        RunTool({"/bin/rm", "-rf", target});
        ShimFailAt(GetParam().kinds, n);
        uint32_t copied = 0;
        Status status = NnCopyDatabase(kServer, kFile, target.c_str(), &copied);
        bool fired = ShimFired();
        firedFile = ShimFiredFile();
        ShimFailAt(0, 0);
        DirectoryState there;
        Status read = ReadAt(target, &there);
        if (status == NOERROR) {
            ASSERT_EQ(read, NOERROR) << "fault " << n;
            EXPECT_EQ(Difference(model, there), "") << "fault " << n;
            succeededAnyway += fired;
            if (!fired)
                break;
            continue;
        }
        EXPECT_TRUE(IoStatus(status, firedFile))
            << "fault " << n << " in " << firedFile << ": the copy gave status " << status;
        // Nothing there, or a folder in which no directory was ever made.
        EXPECT_TRUE(read == (ERR_NO_DIRECTORY | STS_SERVER) ||
                    read == (ERR_DATA_DIRECTORY | STS_SERVER))
            << "fault " << n << " in " << firedFile << ": after the failed copy the target reads "
            << (read == NOERROR ? "as a database of " + std::to_string(there.size()) + " notes"
                                : "with status " + std::to_string(read));
        ASSERT_EQ(NnCopyDatabase(kServer, kFile, target.c_str(), &copied), NOERROR)
            << "after fault " << n;
        ASSERT_EQ(ReadAt(target, &there), NOERROR);
        EXPECT_EQ(Difference(model, there), "") << "after fault " << n;
    }
    EXPECT_GT(n, 1) << "no call of this kind was made";
    RunTool({"/bin/rm", "-rf", data + "-copy"});
    CheckIntact();
    printf("%s: %ld faults, %ld of them passed unreported\n", GetParam().name, n - 1,
           succeededAnyway);
}

std::string KindName(const ::testing::TestParamInfo<FaultKind> &kind)
{
    return kind.param.name;
}

INSTANTIATE_TEST_SUITE_P(Calls, IoError,
                         ::testing::Values(FaultKind{SHIM_FAIL_READ, "read"},
                                           FaultKind{SHIM_FAIL_WRITE, "write"}),
                         KindName);

// A sync of the log that fails as an update or an import commits: the call
// reports status 28 and SQLite leaves the transaction out of the log's
// index, but its frames may be whole in the log, which the library keeps
// between runs; the next program that rebuilds the index from the log must
// not find the change that was reported as failed.
INSTANTIATE_TEST_SUITE_P(Syncs, IoError, ::testing::Values(FaultKind{SHIM_FAIL_SYNC, "sync"}),
                         KindName);

} // namespace
